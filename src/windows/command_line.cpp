// The command line on Windows, from its wide form, as UTF-8: the narrow one is in the system's
// code page, which cannot hold every name. Split here rather than by shell32, which loads user32
// (see command_line.hpp).

#include "command_line.hpp"

#include <windows.h>

#include "process.hpp"
#include "windows_file.hpp"

namespace parmconv {

std::vector<std::string> command_line_arguments(int /*argc*/, char** /*argv*/) {
    std::vector<std::string> arguments;
    for (const std::wstring& argument : split_command_line(GetCommandLineW())) {
        arguments.push_back(windows::utf8(argument));
    }
    return arguments;
}

}  // namespace parmconv
