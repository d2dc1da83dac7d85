// Splitting a Windows command line into its arguments.

#include "command_line.hpp"

#include <cstddef>
#include <utility>

namespace parmconv {
namespace {

bool is_blank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// The program's name: up to the first blank, or quoted, with no escapes.
std::size_t take_program_name(std::wstring_view line, std::vector<std::wstring>& arguments) {
    std::wstring name;
    bool quoted = false;
    std::size_t at = 0;
    for (; at < line.size() && (quoted || !is_blank(line[at])); ++at) {
        if (line[at] == L'"') {
            quoted = !quoted;
        } else {
            name += line[at];
        }
    }
    arguments.push_back(std::move(name));
    return at;
}

// A run of backslashes at the line's position, and the quote after it if any.
void take_backslashes(std::wstring_view line, std::size_t& at, bool& quoted,
                      std::wstring& argument) {
    std::size_t count = 0;
    for (; at < line.size() && line[at] == L'\\'; ++at) {
        ++count;
    }
    if (at == line.size() || line[at] != L'"') {
        argument.append(count, L'\\');
        return;
    }
    const bool last_of_group =
        quoted && count % 2 == 1 && (at + 1 == line.size() || is_blank(line[at + 1]));
    if (last_of_group) {  // "C:\site\" from a batch file: the backslash is meant
        argument.append(count / 2 + 1, L'\\');
        quoted = false;
        ++at;
        return;
    }
    argument.append(count / 2, L'\\');
    if (count % 2 == 1) {
        argument += L'"';
        ++at;
    }
}

// A quote: it groups, or within quotes before another, gives one and ends the group.
void take_quote(std::wstring_view line, std::size_t& at, bool& quoted, std::wstring& argument) {
    if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
        argument += L'"';
        ++at;
    }
    quoted = !quoted;
    ++at;
}

}  // namespace

std::vector<std::wstring> split_command_line(std::wstring_view line) {
    std::vector<std::wstring> arguments;
    std::size_t at = take_program_name(line, arguments);
    std::wstring argument;
    bool in_argument = false;
    bool quoted = false;
    while (at < line.size()) {
        const wchar_t c = line[at];
        if (is_blank(c) && !quoted) {
            if (std::exchange(in_argument, false)) {
                arguments.push_back(std::exchange(argument, {}));
            }
            ++at;
        } else if (c == L'\\') {
            in_argument = true;
            take_backslashes(line, at, quoted, argument);
        } else if (c == L'"') {
            in_argument = true;
            take_quote(line, at, quoted, argument);
        } else {
            in_argument = true;
            argument += c;
            ++at;
        }
    }
    if (in_argument) {
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace parmconv
