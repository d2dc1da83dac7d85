// Names shown escaped: what each kind of byte becomes, from a table.

#include "printable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Feeds byte strings to printable and json_string and compares the results with hand-written text.
// Both suites share the row type: given is the raw input and shown the exact output, which for
// JSON includes the surrounding quotes. Each table is handed to its parameterised test by the
// instantiation below it, so a new case needs only a new row.
struct EscapeCase {
    const char* name;
    std::string given;
    std::string shown;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EscapeCase. It keeps raw control bytes from the rows out of the test output.
void PrintTo(const EscapeCase& row, std::ostream* os) {
    *os << row.name;
}

class Printable : public testing::TestWithParam<EscapeCase> {};

TEST_P(Printable, ShowsEveryByteVisiblyAndUnambiguously) {
    // Building the string from data() stops at the first NUL, so a NUL left raw in the result
    // would cut it short and fail the nul row.
    EXPECT_EQ(std::string(parmconv::printable(GetParam().given).data()), GetParam().shown);
}

using namespace std::string_literals;

const EscapeCase escape_cases[] = {
    {"plain", "calparm.dat", "calparm.dat"},
    {"printable_ascii", " !~{}$%&'\"", " !~{}$%&'\""},
    {"backslash", "a\\b", "a\\\\b"},
    {"line_ends_and_tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
    {"terminal_escape", "\x1b[2J\x1b]0;x\x07", R"(\x1b[2J\x1b]0;x\x07)"},
    {"forged_line", "x\nOK. You're in business.", "x\\nOK. You're in business."},
    {"delete", "a\x7f", "a\\x7f"},
    {"nul", "ab\0cd"s, "ab\\x00cd"},
    {"utf8_letters",
     "Donn\xc3\xa9"
     "es \xe6\x9d\xb1\xe4\xba\xac \xd0\x96",
     "Donn\xc3\xa9"
     "es \xe6\x9d\xb1\xe4\xba\xac \xd0\x96"},
    {"utf8_four_bytes", "\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},
    {"no_break_space_is_printable", "\xc2\xa0", "\xc2\xa0"},
    {"c1_control_sequence_introducer",
     "\xc2\x9b"
     "2J",
     "\\xc2\\x9b2J"},
    {"lone_continuation", "\x80", "\\x80"},
    {"invalid_lead", "\xff\xfe", "\\xff\\xfe"},
    {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
    {"beyond_unicode", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
    {"cut_short_at_the_end", "a\xe6\x9d", "a\\xe6\\x9d"},
    {"line_and_paragraph_separators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9",
     "a\\u2028b\\u2029"},
    {"next_line_and_file_separators",
     "a\xc2\x85"
     "b\x1c\x1d\x1e",
     R"(a\xc2\x85b\x1c\x1d\x1e)"},
    {"right_to_left_override",
     // NOLINTNEXTLINE(misc-misleading-bidirectional): the escape is the case
     "abc\xe2\x80\xae"
     "fdp.exe",
     "abc\\u202efdp.exe"},
    {"bidirectional_isolates_and_marks",
     "\xe2\x81\xa6"
     "x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
     R"(\u2066x\u2069\u200f\u061c)"},
    {"zero_width_and_byte_order_mark",
     "a\xe2\x80\x8b"
     "b\xe2\x81\xa0\xef\xbb\xbf",
     R"(a\u200bb\u2060\ufeff)"},
    // Every default-ignorable code point shows as nothing where it is not understood.
    {"soft_hyphen_and_grapheme_joiner",
     "a\xc2\xad"
     "b\xcd\x8f",
     "a\\u00adb\\u034f"},
    {"mongolian_vowel_separator_and_hangul_filler", "\xe1\xa0\x8e\xe3\x85\xa4", "\\u180e\\u3164"},
    {"variation_selector", "x\xef\xb8\x8f", "x\\ufe0f"},
    {"invisible_operators", "\xe2\x81\xa2\xe2\x81\xaf", "\\u2062\\u206f"},
    {"tags_beyond_the_basic_plane",
     "\xf3\xa0\x80\x81"
     "a\xf3\xa0\x81\xbf",
     "\\U000e0001a\\U000e007f"},
    {"musical_formatting", "\xf0\x9d\x85\xb3", "\\U0001d173"},
    {"printable_beside_the_ranges", "\xc2\xac\xe3\x85\xa3\xef\xb8\x90",
     "\xc2\xac\xe3\x85\xa3\xef\xb8\x90"},
    {"longest_name_all_escaped", std::string(255, '\x01'),
     [] {
         // Each of the 255 bytes grows to four characters, 1020 in all, so a result with too
         // little room would come out short. 255 bytes is the usual limit for a file name on
         // Linux.
         std::string all;
         for (int k = 0; k < 255; ++k) {
             all += "\\x01";
         }
         return all;
     }()},
};

// The row names become part of the test names, so they must be unique within a table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Printable, testing::ValuesIn(escape_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// The same bytes as JSON strings: nothing lost, nothing raw.
class AsJson : public testing::TestWithParam<EscapeCase> {};

TEST_P(AsJson, LosesNothingAndShowsNothingRaw) {
    EXPECT_EQ(parmconv::json_string(GetParam().given), GetParam().shown);
}

const EscapeCase json_cases[] = {
    {"plain", "/srv/site1", R"("/srv/site1")"},
    {"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
    {"controls", "a\nb\x1b[2J\x7f", R"("a\u000ab\u001b[2J\u007f")"},
    {"utf8_letters",
     "Donn\xc3\xa9"
     "es",
     "\"Donn\xc3\xa9"
     "es\""},
    {"c1_control", "\xc2\x9b", R"("\u009b")"},
    {"unit_separator", "a\x1f", R"("a\u001f")"},
    {"line_and_paragraph_separators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9",
     R"("a\u2028b\u2029")"},
    // NOLINTNEXTLINE(misc-misleading-bidirectional): the escape is the case
    {"right_to_left_override_and_zero_width", "a\xe2\x80\xae\xe2\x80\x8b", R"("a\u202e\u200b")"},
    {"soft_hyphen_and_filler", "a\xc2\xad\xe3\x85\xa4", R"("a\u00ad\u3164")"},
    {"tag_as_a_surrogate_pair", "\xf3\xa0\x80\x81\xf3\xa0\x81\xbf",
     R"("\udb40\udc01\udb40\udc7f")"},
    {"bytes_that_are_not_utf8", "\xff\xc0\xaf", R"("\udcff\udcc0\udcaf")"},
    {"cut_short_at_the_end", "a\xe6\x9d", R"("a\udce6\udc9d")"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AsJson, testing::ValuesIn(json_cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
