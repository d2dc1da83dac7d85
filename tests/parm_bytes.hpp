// Parm files as byte strings, for the tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "parm_layout.hpp"

namespace test {

using Bytes = std::vector<unsigned char>;

// What the conversion makes of a file's bytes: the first 197 of them, zero-filled if the file is
// shorter, read into an image, converted and laid out in the new layout.
inline Bytes converted(Bytes old_file) {
    old_file.resize(197);
    parmconv::ParmImage image{};
    parmconv::load_old_layout(image, std::as_bytes(std::span(old_file)));
    parmconv::convert_parm_image(image);
    Bytes new_file;
    for (const std::span<const std::byte> part : parmconv::new_layout_parts(image)) {
        const auto* begin = reinterpret_cast<const unsigned char*>(part.data());
        new_file.insert(new_file.end(), begin, begin + part.size());
    }
    return new_file;
}

inline Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test
