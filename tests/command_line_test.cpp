// A Windows command line split into its arguments: the C runtime's documented examples, the
// program's name, blanks, and the quoted folder with a closing backslash that batch files give.

#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Split {
    const char* name;
    std::wstring line;
    std::vector<std::wstring> arguments;  // after the program's name, p
};

void PrintTo(const Split& row, std::ostream* os) {
    *os << row.name;
}

class CommandLine : public testing::TestWithParam<Split> {};

TEST_P(CommandLine, SplitsAsTheRuntimeDoes) {
    std::vector<std::wstring> expected{L"p"};
    expected.insert(expected.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    EXPECT_EQ(parmconv::split_command_line(L"p " + GetParam().line), expected);
}

const Split splits[] = {
    // The runtime's own examples.
    {"quoted_blanks", LR"("a b c" d e)", {L"a b c", L"d", L"e"}},
    {"escaped_quote_and_backslash", LR"("ab\"c" "\\" d)", {LR"(ab"c)", LR"(\)", L"d"}},
    {"backslashes_alone", LR"(a\\\b d"e f"g h)", {LR"(a\\\b)", L"de fg", L"h"}},
    {"odd_backslashes_before_a_quote", LR"(a\\\"b c d)", {LR"(a\"b)", L"c", L"d"}},
    {"even_backslashes_before_a_quote", LR"(a\\\\"b c" d e)", {LR"(a\\b c)", L"d", L"e"}},
    {"two_quotes_within_quotes", LR"(a"b"" c d)", {LR"(ab")", L"c", L"d"}},
    // Blanks, and nothing quoted.
    {"tabs_and_spaces", L"a \t b\t", {L"a", L"b"}},
    {"an_empty_argument", LR"(a "" b)", {L"a", L"", L"b"}},
    {"none", L"", {}},
    // A folder as a batch file gives it, "%~dp0", alone, first and last.
    {"quoted_folder_with_its_backslash", LR"("C:\site x\")", {LR"(C:\site x\)"}},
    {"quoted_folder_then_an_option", LR"("C:\site x\" --check)", {LR"(C:\site x\)", L"--check"}},
    {"an_option_then_a_quoted_folder", LR"(--check "C:\site x\")", {L"--check", LR"(C:\site x\)"}},
    {"a_share_quoted", LR"("\\server\share\")", {LR"(\\server\share\)"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(splits),
                         [](const auto& row) { return std::string(row.param.name); });

// The program's name takes no escapes: its backslashes stand, and quotes only group.
TEST(CommandLineProgram, TakesTheNameAsItIs) {
    const std::vector<std::wstring> expected{LR"(C:\Program Files\parmconv\parmconv-all.exe)",
                                             L"--json"};
    EXPECT_EQ(
        parmconv::split_command_line(LR"("C:\Program Files\parmconv\parmconv-all.exe" --json)"),
        expected);
    EXPECT_EQ(parmconv::split_command_line(LR"(C:\bin\parmconv-all.exe)"),
              std::vector<std::wstring>{LR"(C:\bin\parmconv-all.exe)"});
}

}  // namespace
