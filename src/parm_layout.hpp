// The two layouts of the Parm file and the conversion from the old one to the new one.
//
// Neither layout has a header, a length or a checksum: each is a plain concatenation of
// fixed-size parts, and the only thing the conversion interprets is the NUL that ends a text.
//
//   old layout, 197 bytes                    new layout, 342 bytes
//   0    ShortTextTable  8 entries x  9      0    LongTextTable   7 entries x 31
//   72   FirstParmBlock  75 bytes            217  FirstParmBlock  75 bytes, byte 70 = '$'
//   147  SecondParmBlock 50 bytes            292  SecondParmBlock 50 bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace parmconv {

inline constexpr std::size_t short_text_size = 9;  // a text of at most 8 bytes and its NUL
inline constexpr std::size_t short_text_count = 8;
inline constexpr std::size_t long_text_size = 31;  // a text of at most 30 bytes and its NUL
inline constexpr std::size_t long_text_count = 7;
inline constexpr std::size_t first_block_size = 75;
inline constexpr std::size_t second_block_size = 50;

// The byte of the first parameter block that the conversion sets, and what it sets it to.
inline constexpr std::size_t dollar_index = 70;
inline constexpr std::byte dollar{0x24};

using ShortTextEntry = std::array<std::byte, short_text_size>;
using LongTextEntry = std::array<std::byte, long_text_size>;
using ShortTextTable = std::array<ShortTextEntry, short_text_count>;
using LongTextTable = std::array<LongTextEntry, long_text_count>;
using FirstParmBlock = std::array<std::byte, first_block_size>;
using SecondParmBlock = std::array<std::byte, second_block_size>;

// Old entry each new entry is filled from; the last new entry is filled from none and stays
// empty. Old entries 4 and 7 are dropped.
inline constexpr std::array<std::size_t, long_text_count - 1> carried_entries{0, 1, 2, 3, 5, 6};

// The file's parts during a run. A value-initialised image is all zero, and so are the parts
// that a short file does not deliver.
struct ParmImage {
    ShortTextTable short_texts;  // read from the old layout
    LongTextTable long_texts;    // built by the conversion, never read
    FirstParmBlock first_block;
    SecondParmBlock second_block;
};

inline constexpr std::size_t old_layout_size =
    sizeof(ShortTextTable) + sizeof(FirstParmBlock) + sizeof(SecondParmBlock);
inline constexpr std::size_t new_layout_size =
    sizeof(LongTextTable) + sizeof(FirstParmBlock) + sizeof(SecondParmBlock);
static_assert(sizeof(ShortTextTable) == 72 && sizeof(LongTextTable) == 217);
static_assert(old_layout_size == 197 && new_layout_size == 342);

// The first bytes of a Parm file, as many as the new layout has: enough to tell the layouts apart
// and to hold the old one.
using FileHead = std::array<std::byte, new_layout_size>;

// The parts of each layout in file order, as views of the image's bytes.
using OldLayoutParts = std::array<std::span<std::byte>, 3>;
using NewLayoutParts = std::array<std::span<const std::byte>, 3>;
[[nodiscard]] OldLayoutParts old_layout_parts(ParmImage& image);
[[nodiscard]] NewLayoutParts new_layout_parts(const ParmImage& image);

// Fills the image's old-layout parts from the first bytes of a file, in file order; what a short
// file does not deliver stays as it was (zero in a new image).
void load_old_layout(ParmImage& image, std::span<const std::byte> head);

// Whether a file of this size that starts with these bytes already has the new layout: it is of
// the new layout's size, or longer and its first 342 bytes have the form that only the conversion
// gives (every text ended by a NUL and zero after it, the last entry empty, the '$' in place), as
// a converted file that gained a line end has. A file of any other size is of the old layout.
[[nodiscard]] bool is_new_layout(std::span<const std::byte> head, std::uint64_t file_size);

// Builds the long text table from the short one and sets the '$' byte of the first block.
// Each carried text is copied up to and including its NUL and the rest of its entry is zero;
// an old entry with no NUL is carried whole and given one. The second block is left as read.
void convert_parm_image(ParmImage& image);

}  // namespace parmconv
