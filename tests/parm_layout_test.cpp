// The conversion from the old layout's bytes to the new layout's bytes, checked against layouts
// written out here by their offsets, independently of the program's own constants.

#include "parm_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "parm_bytes.hpp"

namespace {

using namespace std::string_literals;
using test::Bytes;

// What the program's conversion makes of a file's bytes: the first 197 of them, zero-filled if
// the file is shorter, read into an image, converted and laid out in the new layout.
Bytes converted(Bytes old_file) {
    old_file.resize(197);
    parmconv::ParmImage image{};
    parmconv::load_old_layout(image, std::as_bytes(std::span(old_file)));
    parmconv::convert_parm_image(image);
    Bytes new_file;
    for (const std::span<const std::byte> part : parmconv::new_layout_parts(image)) {
        for (const std::byte byte : part) {
            new_file.push_back(std::to_integer<unsigned char>(byte));
        }
    }
    return new_file;
}

// An old layout from its eight entries (each given as up to 9 raw bytes) and its two blocks.
Bytes old_layout(const std::array<std::string, 8>& entries, const Bytes& first,
                 const Bytes& second) {
    Bytes file(197, 0);
    for (std::size_t k = 0; k < 8; ++k) {
        std::copy(entries.at(k).begin(), entries.at(k).end(),
                  file.begin() + static_cast<long>(9 * k));
    }
    std::copy(first.begin(), first.end(), file.begin() + 72);
    std::copy(second.begin(), second.end(), file.begin() + 147);
    return file;
}

// A new layout from its seven texts and its two blocks, byte 287 aside.
Bytes new_layout(const std::array<std::string, 7>& texts, const Bytes& first, const Bytes& second) {
    Bytes file(342, 0);
    for (std::size_t k = 0; k < 7; ++k) {
        std::copy(texts.at(k).begin(), texts.at(k).end(), file.begin() + static_cast<long>(31 * k));
    }
    std::copy(first.begin(), first.end(), file.begin() + 217);
    std::copy(second.begin(), second.end(), file.begin() + 292);
    file[287] = '$';
    return file;
}

Bytes counting(std::size_t size, unsigned start) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(start + i);
    }
    return bytes;
}

struct ConversionCase {
    const char* name;
    Bytes old_file;
    Bytes expected;
};

const Bytes first = counting(75, 1);
const Bytes second = counting(50, 200);

Bytes with_byte(Bytes bytes, std::size_t at, unsigned char value) {
    bytes.at(at) = value;
    return bytes;
}

const ConversionCase conversion_cases[] = {
    {"texts_move_to_their_new_entries",
     old_layout({"NORTH", "SOUTH", "EAST", "WEST", "DROP", "UPPER", "LOWER", "GONE"}, first,
                second),
     new_layout({"NORTH", "SOUTH", "EAST", "WEST", "UPPER", "LOWER", ""}, first, second)},
    {"all_zero_gives_zero_but_the_dollar", Bytes(197, 0),
     new_layout({}, Bytes(75, 0), Bytes(50, 0))},
    {"empty_texts_stay_empty", old_layout({"", "B", "", "D", "", "", "G", ""}, first, second),
     new_layout({"", "B", "", "D", "", "G", ""}, first, second)},
    {"eight_characters_are_carried_whole",
     old_layout({"A", "B", "C", "D", "E", "EIGHTCHR", "12345678", "H"}, first, second),
     new_layout({"A", "B", "C", "D", "EIGHTCHR", "12345678", ""}, first, second)},
    {"a_text_without_nul_is_carried_with_all_nine_bytes",
     old_layout({"NINEBYTES", "B", "C", "D", "E", "F", "123456789", "H"}, first, second),
     new_layout({"NINEBYTES", "B", "C", "D", "F", "123456789", ""}, first, second)},
    {"bytes_after_the_nul_are_not_carried",
     old_layout({"AB\0XXXXXX"s, "\0YYYYYYYY"s, "C", "D", "E", "F\0ZZZZZZZ"s, "G", "H"}, first,
                second),
     new_layout({"AB", "", "C", "D", "F", "G", ""}, first, second)},
    {"dropped_entries_do_not_matter",
     old_layout({"A", "B", "C", "D", "\xff\xff\xff\xff\xff\xff\xff\xff\xff", "F", "G",
                 "\xff\xff\xff\xff\xff\xff\xff\xff\xff"},
                first, second),
     new_layout({"A", "B", "C", "D", "F", "G", ""}, first, second)},
    {"eight_bit_text_is_copied_as_is",
     old_layout({"\xe9t\xe9", "\x80\xfe", "C", "D", "E", "\x01\x02", "G", "H"}, first, second),
     new_layout({"\xe9t\xe9", "\x80\xfe", "C", "D", "\x01\x02", "G", ""}, first, second)},
    {"dollar_replaces_whatever_byte_142_held", old_layout({}, with_byte(first, 70, 0xff), second),
     new_layout({}, first, second)},
    {"a_dollar_already_there_stays", old_layout({}, with_byte(first, 70, '$'), second),
     new_layout({}, first, second)},
};

void PrintTo(const ConversionCase& row, std::ostream* os) {
    *os << row.name;
}

class Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, GivesTheNewLayout) {
    const ConversionCase& c = GetParam();
    ASSERT_EQ(c.old_file.size(), 197U);
    ASSERT_EQ(c.expected.size(), 342U);
    const Bytes made = converted(c.old_file);
    ASSERT_EQ(made.size(), 342U);
    for (std::size_t i = 0; i < 342; ++i) {
        EXPECT_EQ(made[i], c.expected[i]) << "at offset " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Conversion, testing::ValuesIn(conversion_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Conversion, BlocksKeepEveryByteButTheDollarAtTheirNewOffsets) {
    Bytes old_file(197);
    for (std::size_t i = 0; i < 197; ++i) {
        old_file[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    const Bytes made = converted(old_file);
    for (std::size_t i = 72; i < 197; ++i) {
        const unsigned char expected = i == 142 ? '$' : old_file[i];
        EXPECT_EQ(made[i + 145], expected) << "old offset " << i;
    }
}

// Which files are already in the new layout: one of its size whatever it holds, or a longer one
// that starts with the form only the conversion gives.
TEST(NewLayout, IsToldFromItsSizeAndForm) {
    const Bytes made = new_layout(
        {"NORTH", "", "EIGHTCHR", "D", "E", "A_TEXT_OF_THIRTY_CHARACTERS_30", ""}, first, second);
    const auto plus = [](Bytes bytes, const Bytes& tail) {
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    const auto is_new = [](const Bytes& file) {
        const std::span<const std::byte> head =
            std::as_bytes(std::span(file)).first(std::min<std::size_t>(file.size(), 342));
        return parmconv::is_new_layout(head, file.size());
    };
    const Bytes line_end = {'\n'};
    EXPECT_TRUE(is_new(made));
    EXPECT_TRUE(is_new(Bytes(342, 0xff)));  // the size alone, as always
    EXPECT_TRUE(is_new(plus(made, line_end)));
    EXPECT_TRUE(is_new(plus(made, Bytes(5000, 0xff))));
    EXPECT_FALSE(is_new(Bytes(341, 0)));
    EXPECT_FALSE(is_new(Bytes(197, 0)));
    EXPECT_FALSE(is_new(Bytes{}));
    EXPECT_FALSE(is_new(plus(with_byte(made, 287, 'x'), line_end)));     // no '$'
    EXPECT_FALSE(is_new(plus(with_byte(made, 31 + 5, 'x'), line_end)));  // a byte after a NUL
    EXPECT_FALSE(is_new(plus(with_byte(made, 186, 'x'), line_end)));     // a text in the last entry
    EXPECT_FALSE(is_new(plus(with_byte(made, 155 + 30, 'x'), line_end)));  // a text with no NUL
    EXPECT_FALSE(is_new(plus(Bytes(197, 0), Bytes(146, 0))));  // an old one, zero-filled
}

}  // namespace
