// A Windows command line split into its arguments, as the C runtime splits it, written here so
// that parmconv-all takes no DLL that loads user32: a process that loads it gets no log-off or
// shutdown events at its console handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parmconv {

// The arguments of the command line, the program's name first. Arguments are parted by spaces
// and tabs; quotes group, 2n backslashes before a quote give n and the quote groups, 2n+1 give n
// and a quote; other backslashes stand as they are; within quotes, two quotes give one and end
// the group. The program's name takes no escapes. One case is read as batch files mean it, as
// no Windows name holds a quote: a quoted argument that ends in a backslash, as "%~dp0" gives,
// whose backslash would otherwise take the closing quote, keeps its backslash and ends there.
std::vector<std::wstring> split_command_line(std::wstring_view line);

}  // namespace parmconv
