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

void convert_parm_image(ParmImage& image) {
    image.long_texts = {};
    for (std::size_t k = 0; k < carried_entries.size(); ++k) {
        const ShortTextEntry& from = image.short_texts.at(carried_entries.at(k));
        const auto* text_end = std::find(from.begin(), from.end(), std::byte{0});
        // The NUL that ends the text is already in place: the new entry is all zero.
        std::copy(from.begin(), text_end, image.long_texts.at(k).begin());
    }
    image.first_block.at(dollar_index) = dollar;
}

}  // namespace parmconv
