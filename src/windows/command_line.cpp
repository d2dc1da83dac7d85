// The command line on Windows, from its wide form, as UTF-8: the narrow one is in the system's
// code page, which cannot hold every name. Apart from the rest of the process, as only
// parmconv-all reads it, and it takes a DLL (shell32) that parmconv then needs not.

#include <windows.h>
// after windows.h, whose types it uses
#include <shellapi.h>

#include <span>

#include "process.hpp"
#include "windows_file.hpp"

namespace parmconv {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_arguments == nullptr) {
        const std::span<char*> given(argv, static_cast<std::size_t>(argc));
        return {given.begin(), given.end()};
    }
    std::vector<std::string> arguments;
    for (const wchar_t* argument : std::span(wide_arguments, static_cast<std::size_t>(count))) {
        arguments.push_back(windows::utf8(argument));
    }
    LocalFree(static_cast<void*>(wide_arguments));
    return arguments;
}

}  // namespace parmconv
