#include "printable.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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
    const bool valid =
        code >= least.at(length) && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return valid && code >= 0xA0 ? length : 0;
}

// Gives put each piece of the text as it is shown.
template <typename Put>
void escape(std::string_view text, Put put, bool keep_backslashes = false) {
    while (!text.empty()) {
        const char c = text.front();
        const auto byte = static_cast<std::uint8_t>(c);
        std::size_t taken = 1;
        if (c == '\\' && keep_backslashes) {
            put("\\");
        } else if (c == '\\') {
            put("\\\\");
        } else if (c == '\n') {
            put("\\n");
        } else if (c == '\t') {
            put("\\t");
        } else if (c == '\r') {
            put("\\r");
        } else if (byte >= 0x20 && byte < 0x7F) {
            put(text.substr(0, 1));
        } else if ((taken = printable_sequence(text)) != 0) {
            put(text.substr(0, taken));
        } else {
            constexpr std::string_view hex = "0123456789abcdef";
            const std::array<char, 4> escaped{'\\', 'x', hex[byte >> 4U], hex[byte & 0xFU]};
            put({escaped.data(), escaped.size()});
            taken = 1;
        }
        text.remove_prefix(taken);
    }
}

}  // namespace

PrintableName printable(std::string_view name) {
    PrintableName out{};
    std::size_t at = 0;
    escape(name.substr(0, 255), [&](std::string_view piece) {
        for (const char c : piece) {
            out.at(at++) = c;
        }
    });
    return out;
}

std::string printable_text(std::string_view text, bool keep_backslashes) {
    std::string out;
    escape(
        text, [&](std::string_view piece) { out += piece; }, keep_backslashes);
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto byte = static_cast<std::uint8_t>(text.front());
        std::size_t taken = 1;
        constexpr std::string_view hex = "0123456789abcdef";
        const auto unicode_escape = [&](unsigned code) {
            out += "\\u";
            for (const unsigned shift : {12U, 8U, 4U, 0U}) {
                out += hex[(code >> shift) & 0xFU];
            }
        };
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else if (byte < 0x80) {
            unicode_escape(byte);  // a control character, DEL among them
        } else if ((taken = printable_sequence(text)) != 0) {
            out += text.substr(0, taken);
        } else if (byte == 0xC2 && text.size() > 1 && static_cast<std::uint8_t>(text[1]) >= 0x80 &&
                   static_cast<std::uint8_t>(text[1]) < 0xA0) {
            unicode_escape(static_cast<std::uint8_t>(text[1]));  // a C1 control character
            taken = 2;
        } else {
            unicode_escape(0xDC00U + byte);  // a byte that is not UTF-8, as surrogateescape has it
            taken = 1;
        }
        text.remove_prefix(taken);
    }
    out += '"';
    return out;
}

}  // namespace parmconv
