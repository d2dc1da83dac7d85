// The system's error texts on Windows, as FormatMessageW gives them in the user's language, and
// every text of the programs, in UTF-8: what reaches a console is written to it as wide
// characters (process.cpp), so that the console's code page does not matter.

#include <windows.h>

#include <algorithm>
#include <array>
#include <string>

#include "windows_file.hpp"

namespace parmconv::windows {
namespace {

// The one kind of error a Windows program meets: std::error_code needs a category for it.
class SystemCategory final : public std::error_category {
  public:
    [[nodiscard]] const char* name() const noexcept override { return "windows"; }

    [[nodiscard]] std::string message(int code) const override {
        std::array<wchar_t, 1024> text{};
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text.data(), text.size(), nullptr);
        if (length == 0) {
            return "error " + std::to_string(static_cast<DWORD>(code));
        }
        std::wstring_view reason(text.data(), length);
        while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' ||
                                   reason.back() == L' ' || reason.back() == L'.')) {
            reason.remove_suffix(1);
        }
        std::string result(reason.size() * 4 + 1, '\0');
        narrow(reason, result);
        result.resize(result.find('\0'));
        return result;
    }
};

}  // namespace

const std::error_category& system_category() {
    static const SystemCategory category;
    return category;
}

std::string utf8(std::wstring_view text) {
    std::string out(text.size() * 3, '\0');
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(static_cast<std::size_t>(std::max(length, 0)));
    return out;
}

std::wstring wide(std::string_view text) {
    std::wstring out(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(std::max(length, 0)));
    return out;
}

void narrow(std::wstring_view text, std::span<char> out) {
    if (out.empty()) {
        return;
    }
    const std::string whole = utf8(text);
    std::size_t cut = std::min(whole.size(), out.size() - 1);
    while (cut > 0 && cut < whole.size() &&
           (static_cast<unsigned char>(whole[cut]) & 0xC0U) == 0x80U) {
        --cut;  // not in the middle of a character
    }
    std::copy_n(whole.begin(), cut, out.begin());
    out[cut] = '\0';
}

}  // namespace parmconv::windows
