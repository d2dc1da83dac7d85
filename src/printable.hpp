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
// and C1), or a byte that is not part of valid UTF-8, as "\xHH"; a character that would break
// the line or disguise it (the line and paragraph separators U+2028 and U+2029, the
// bidirectional controls U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069, and
// every other default-ignorable code point: the characters of no width, the soft hyphen U+00AD,
// the variation selectors, the Hangul fillers, the byte order mark U+FEFF, the tags U+E0000 to
// U+E007F and the rest of U+E0000 to U+E0FFF) as "\uXXXX", or beyond U+FFFF as "\UXXXXXXXX".
// Printable ASCII and the other printable characters of valid UTF-8 stay as they are. A name
// longer than 255 bytes is cut.
[[nodiscard]] PrintableName printable(std::string_view name);

// A text of any length escaped the same way: a path, say. Where a backslash separates the
// names of a path and no name can hold one (on Windows), it may be kept as it is.
[[nodiscard]] std::string printable_text(std::string_view text, bool keep_backslashes = false);

// The text as a JSON string, quotes included, that loses nothing: valid UTF-8 as it is, but a
// control character (C0, DEL and C1) and a character that would break or disguise a line (as
// above: U+2028 and U+2029 above all, where JavaScript and Python's splitlines() break lines) as
// \uXXXX (a surrogate pair beyond U+FFFF), and a byte that is not part of valid UTF-8 as the lone
// surrogate \udcXX (XX the byte, 80 to ff), as Python's "surrogateescape" decodes it, so that
// os.fsencode gives the original bytes back.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace parmconv
