// Parm files as byte strings, for the tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace test {

using Bytes = std::vector<unsigned char>;

// What a file's bytes become, worked out from the layouts' table alone, apart from the
// program's code: the first 197 bytes, zero-filled if the file is shorter; texts 0 to 3, 5 and
// 6 at their new offsets, each up to its NUL (a 9-byte text without one is given one), the rest
// zero; both blocks moved by 145 bytes, with new offset 287 set to '$'.
inline Bytes expected_conversion(Bytes old_file) {
    old_file.resize(197);
    Bytes new_file(342, 0);
    constexpr std::size_t entries[][2] = {{0, 0},   {9, 31},   {18, 62},
                                          {27, 93}, {45, 124}, {54, 155}};
    for (const auto& [from, to] : entries) {
        for (std::size_t k = 0; k < 9 && old_file[from + k] != 0; ++k) {
            new_file[to + k] = old_file[from + k];
        }
    }
    std::copy(old_file.begin() + 72, old_file.end(), new_file.begin() + 217);
    new_file[287] = '$';
    return new_file;
}

// An old layout's worth of varied bytes, or of any size.
inline Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 31 + 7);
    }
    return bytes;
}

inline Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes as a stream takes them
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test
