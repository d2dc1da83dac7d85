#include "printable.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace parmconv {
namespace {

// Whether a character would break a line or disguise what the line shows, though printable by
// its class: the line and paragraph separators, the bidirectional controls (which reorder what
// follows them on the screen), and every character that Unicode says to show as nothing when it
// is not understood (its default-ignorable code points: the characters of no width, the soft
// hyphen, the variation selectors, the fillers, the tags), which make two names look alike.
bool disguising(std::uint32_t code) {
    struct Range {
        std::uint32_t first;
        std::uint32_t last;
    };
    // The line and paragraph separators, then Unicode 15's Default_Ignorable_Code_Point.
    static constexpr std::array<Range, 17> ranges{{
        {0x00AD, 0x00AD},
        {0x034F, 0x034F},
        {0x061C, 0x061C},
        {0x115F, 0x1160},
        {0x17B4, 0x17B5},
        {0x180B, 0x180F},
        {0x200B, 0x200F},
        {0x2028, 0x202E},
        {0x2060, 0x206F},
        {0x3164, 0x3164},
        {0xFE00, 0xFE0F},
        {0xFEFF, 0xFEFF},
        {0xFFA0, 0xFFA0},
        {0xFFF0, 0xFFF8},
        {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF},
    }};
    return std::any_of(ranges.begin(), ranges.end(),
                       [code](Range r) { return code >= r.first && code <= r.last; });
}

// The code of the valid UTF-8 sequence at the start of the bytes (shortest form, no surrogate),
// and its length; 0 where there is none.
std::size_t utf8_sequence(std::string_view bytes, std::uint32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byte(0);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || bytes.size() < length) {
        return 0;
    }
    code = lead & (0x7FU >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0U) != 0x80U) {
            return 0;
        }
        code = (code << 6U) | (byte(k) & 0x3FU);
    }
    constexpr std::array<std::uint32_t, 5> least{0, 0, 0x80, 0x800, 0x10000};
    const bool valid =
        code >= least.at(length) && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return valid ? length : 0;
}

// The length of the valid UTF-8 sequence of a printable character at the start of the bytes
// (U+00A0 and up, but for those that disguise a line), or 0; the character's code in code.
std::size_t printable_sequence(std::string_view bytes, std::uint32_t& code) {
    const std::size_t length = utf8_sequence(bytes, code);
    return length != 0 && code >= 0xA0 && !disguising(code) ? length : 0;
}

constexpr std::string_view hex = "0123456789abcdef";

// "\uXXXX", the four hexadecimal digits of a code up to U+FFFF.
std::string unicode_escape(std::uint32_t code) {
    std::string out = "\\u";
    for (const unsigned shift : {12U, 8U, 4U, 0U}) {
        out += hex[(code >> shift) & 0xFU];
    }
    return out;
}

// As a name shows it: "\uXXXX" up to U+FFFF, "\UXXXXXXXX" (eight digits) beyond.
std::string text_escape(std::uint32_t code) {
    if (code <= 0xFFFF) {
        return unicode_escape(code);
    }
    std::string out = "\\U";
    for (unsigned shift = 28;; shift -= 4) {
        out += hex[(code >> shift) & 0xFU];
        if (shift == 0) {
            return out;
        }
    }
}

// As JSON has it: "\uXXXX" up to U+FFFF, a surrogate pair beyond.
std::string json_escape(std::uint32_t code) {
    if (code <= 0xFFFF) {
        return unicode_escape(code);
    }
    const std::uint32_t above = code - 0x10000;
    return unicode_escape(0xD800 + (above >> 10U)) + unicode_escape(0xDC00 + (above & 0x3FFU));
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
        } else if (std::uint32_t code = 0; (taken = printable_sequence(text, code)) != 0) {
            put(text.substr(0, taken));
        } else if ((taken = utf8_sequence(text, code)) != 0 && disguising(code)) {
            put(text_escape(code));
        } else {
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
        std::uint32_t code = 0;
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else if (byte < 0x80) {
            out += unicode_escape(byte);  // a control character, DEL among them
        } else if ((taken = printable_sequence(text, code)) != 0) {
            out += text.substr(0, taken);
        } else if ((taken = utf8_sequence(text, code)) != 0) {
            out += json_escape(code);  // a C1 control, or a character that disguises a line
        } else {
            out += unicode_escape(0xDC00U + byte);  // not UTF-8: as surrogateescape has it
            taken = 1;
        }
        text.remove_prefix(taken);
    }
    out += '"';
    return out;
}

}  // namespace parmconv
