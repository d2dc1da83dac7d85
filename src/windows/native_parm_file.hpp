// What the Parm file's handling holds of the file on Windows: the handle of the file read, open
// and shared for reading only from the first look to the move that replaces it, where the file
// itself lives, and what it was when read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace parmconv {

// The longest path the wide-character calls take, in the \\?\ form.
inline constexpr std::size_t windows_path_size = 32768;

struct NativeParmFile {
    void* file = nullptr;                           // the file's HANDLE, open for update
    std::array<wchar_t, windows_path_size> path{};  // the file itself, links followed
    std::size_t name_offset = 0;                    // where its name starts in path
    std::uint32_t volume = 0;                       // with index, which file it is
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::uint64_t last_write = 0;
    std::uint64_t creation = 0;
    std::uint32_t attributes = 0;
};

}  // namespace parmconv
