/*
 * Views one ParmImage as the bytes of either layout, loads an old file into it, builds the long
 * texts beside the short ones, and tells a converted file from an old one. Both layouts share the
 * image's two parameter blocks, so a conversion leaves them in place but for one byte. Loading has
 * to come before converting, which reads the short texts.
 */
#include "parm_layout.hpp"

#include <algorithm>

namespace parmconv {

OldLayoutParts old_layout_parts(ParmImage& image) {
    return {std::as_writable_bytes(std::span{image.short_texts}), std::span{image.first_block},
            std::span{image.second_block}};
}

NewLayoutParts new_layout_parts(const ParmImage& image) {
    return {std::as_bytes(std::span{image.long_texts}), std::span{image.first_block},
            std::span{image.second_block}};
}

void load_old_layout(ParmImage& image, std::span<const std::byte> head) {
    for (const std::span<std::byte> part : old_layout_parts(image)) {
        // A head of 100 bytes fills the 72-byte table and 28 bytes of the first block, then leaves
        // the second untouched. Bytes past the 197th are ignored.
        const std::span<const std::byte> from = head.first(std::min(head.size(), part.size()));
        std::copy(from.begin(), from.end(), part.begin());
        head = head.subspan(from.size());
    }
}

bool is_new_layout(std::span<const std::byte> head, std::uint64_t file_size) {
    if (file_size == new_layout_size) {
        return true;
    }
    // The test of head.size() also keeps every subspan and the index below within bounds.
    if (file_size < new_layout_size || head.size() < new_layout_size) {
        return false;
    }
    for (std::size_t k = 0; k < long_text_count; ++k) {
        const std::span<const std::byte> entry = head.subspan(k * long_text_size, long_text_size);
        // The last entry is always empty; the others end their text with a NUL, zero after it.
        const auto rest = k + 1 == long_text_count
                              ? entry.begin()
                              : std::find(entry.begin(), entry.end(), std::byte{0});
        // A text that fills all 31 bytes has no NUL, so find returns the end.
        if (rest == entry.end() ||
            std::any_of(rest, entry.end(), [](std::byte b) { return b != std::byte{0}; })) {
            return false;
        }
    }
    // Byte 217 + 70 = 287 of the file.
    return head[sizeof(LongTextTable) + dollar_index] == dollar;
}

void convert_parm_image(ParmImage& image) {
    image.long_texts = {};
    for (std::size_t k = 0; k < carried_entries.size(); ++k) {
        // From k = 4 on the indexes differ: new entry 4 takes old entry 5.
        const ShortTextEntry& from = image.short_texts.at(carried_entries.at(k));
        const auto* text_end = std::find(from.begin(), from.end(), std::byte{0});
        // The NUL that ends the text is already in place: the new entry is all zero.
        std::copy(from.begin(), text_end, image.long_texts.at(k).begin());
    }
    image.first_block.at(dollar_index) = dollar;
}

}  // namespace parmconv
