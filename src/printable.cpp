#include "printable.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace parmconv {
namespace {

// The length of the valid UTF-8 sequence of a printable character at the start of the bytes
// (U+00A0 and up, shortest form, no surrogate), or 0.
std::size_t printable_sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byte(0);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || bytes.size() < length) {
        return 0;
    }
    std::uint32_t code = lead & (0x7FU >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0U) != 0x80U) {
            return 0;
        }
        code = (code << 6U) | (byte(k) & 0x3FU);
    }
    constexpr std::array<std::uint32_t, 5> least{0, 0, 0x80, 0x800, 0x10000};
    const bool valid = code >= least.at(length) && code <= 0x10FFFF &&
                       (code < 0xD800 || code > 0xDFFF);
    return valid && code >= 0xA0 ? length : 0;
}

}  // namespace

PrintableName printable(std::string_view name) {
    PrintableName out{};
    std::size_t at = 0;
    const auto put = [&](std::string_view text) {
        for (const char c : text) {
            out.at(at++) = c;
        }
    };
    name = name.substr(0, 255);
    while (!name.empty()) {
        const char c = name.front();
        const auto byte = static_cast<std::uint8_t>(c);
        std::size_t taken = 1;
        if (c == '\\') {
            put("\\\\");
        } else if (c == '\n') {
            put("\\n");
        } else if (c == '\t') {
            put("\\t");
        } else if (c == '\r') {
            put("\\r");
        } else if (byte >= 0x20 && byte < 0x7F) {
            put(name.substr(0, 1));
        } else if ((taken = printable_sequence(name)) != 0) {
            put(name.substr(0, taken));
        } else {
            constexpr std::string_view hex = "0123456789abcdef";
            const std::array<char, 4> escaped{'\\', 'x', hex[byte >> 4U], hex[byte & 0xFU]};
            put({escaped.data(), escaped.size()});
            taken = 1;
        }
        name.remove_prefix(taken);
    }
    return out;
}

}  // namespace parmconv
