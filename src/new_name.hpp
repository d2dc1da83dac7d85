// The names of the new file and of the old one's second name beside the Parm file,
// ".NAME.XXXXXX" with the X's random, so that no other program can foresee them: how each try
// is made, on every platform. Each is created exclusively, so that the name only keeps the file
// out of sight and the creation keeps it safe.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace parmconv {

// The outcome of one try at a name.
enum class Try { made, taken, failed };

// Fills the suffix with random characters and tries the name, up to 100 times while the name is
// taken: random(bytes, attempt) gives six random bytes (false when it cannot), make() tries the
// name as it now stands. Whether a name was made; the caller's error tells why not.
template <typename Char, typename Random, typename Make>
bool make_unforeseen_name(std::span<Char> suffix, Random random, Make make) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    static_assert(alphabet.size() == 64);  // six random bits a character, without bias
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> bytes{};
        if (!random(std::span(bytes), attempt)) {
            return false;
        }
        for (std::size_t i = 0; i < suffix.size() && i < bytes.size(); ++i) {
            suffix[i] = static_cast<Char>(alphabet[bytes.at(i) % alphabet.size()]);
        }
        const Try tried = make();
        if (tried != Try::taken) {
            return tried == Try::made;
        }
    }
    return false;
}

}  // namespace parmconv
