// Names as they may be shown. A name is whatever its maker chose, a line end or a terminal's
// control sequence included: shown escaped, it stays on its line, changes nothing on the screen,
// and still tells exactly which bytes it holds.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace parmconv {

// Room for the longest name, every byte of it escaped, and a NUL.
using PrintableName = std::array<char, 4 * 255 + 1>;

// The name with every byte that would not show as itself escaped: a backslash as "\\", a line
// end, tab and carriage return as "\n", "\t" and "\r", and any other control character (C0, DEL
// and C1), or a byte that is not part of valid UTF-8, as "\xHH". Printable ASCII and the
// printable characters of valid UTF-8 stay as they are. A name longer than 255 bytes is cut.
[[nodiscard]] PrintableName printable(std::string_view name);

// A text of any length escaped the same way: a path, say. Where a backslash separates the
// names of a path and no name can hold one (on Windows), it may be kept as it is.
[[nodiscard]] std::string printable_text(std::string_view text, bool keep_backslashes = false);

// The text as a JSON string, quotes included, that loses nothing: valid UTF-8 as it is, but a
// control character (C0, DEL and C1) as \uXXXX, and a byte that is not part of valid UTF-8 as
// the lone surrogate \udcXX (XX the byte, 80 to ff), as Python's "surrogateescape" decodes it,
// so that os.fsencode gives the original bytes back.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace parmconv
