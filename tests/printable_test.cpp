// Names shown escaped: what each kind of byte becomes, from a table.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "printable.hpp"

namespace {

struct EscapeCase {
    const char* name;
    std::string given;
    std::string shown;
};

void PrintTo(const EscapeCase& row, std::ostream* os) {
    *os << row.name;
}

class Printable : public testing::TestWithParam<EscapeCase> {};

TEST_P(Printable, ShowsEveryByteVisiblyAndUnambiguously) {
    EXPECT_EQ(std::string(parmconv::printable(GetParam().given).data()), GetParam().shown);
}

using namespace std::string_literals;

const EscapeCase escape_cases[] = {
    {"plain", "calparm.dat", "calparm.dat"},
    {"printable_ascii", " !~{}$%&'\"", " !~{}$%&'\""},
    {"backslash", "a\\b", "a\\\\b"},
    {"line_ends_and_tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
    {"terminal_escape", "\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\x07"},
    {"forged_line", "x\nOK. You're in business.", "x\\nOK. You're in business."},
    {"delete", "a\x7f", "a\\x7f"},
    {"nul", "ab\0cd"s, "ab\\x00cd"},
    {"utf8_letters", "Donn\xc3\xa9" "es \xe6\x9d\xb1\xe4\xba\xac \xd0\x96",
     "Donn\xc3\xa9" "es \xe6\x9d\xb1\xe4\xba\xac \xd0\x96"},
    {"utf8_four_bytes", "\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},
    {"no_break_space_is_printable", "\xc2\xa0", "\xc2\xa0"},
    {"c1_control_sequence_introducer", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
    {"lone_continuation", "\x80", "\\x80"},
    {"invalid_lead", "\xff\xfe", "\\xff\\xfe"},
    {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"beyond_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"cut_short_at_the_end", "a\xe6\x9d", "a\\xe6\\x9d"},
    {"longest_name_all_escaped", std::string(255, '\x01'),
     [] {
         std::string all;
         for (int k = 0; k < 255; ++k) {
             all += "\\x01";
         }
         return all;
     }()},
};

INSTANTIATE_TEST_SUITE_P(Cases, Printable, testing::ValuesIn(escape_cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
