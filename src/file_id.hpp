// Which file or directory a run looks at, as the system tells it apart from every other.
#pragma once

#include <cstdint>
#include <tuple>

namespace parmconv {

// Which file or directory it is: its device (volume) and inode (file number), which on Windows
// may take 128 bits (ReFS): inode_high holds the upper half there, and is 0 elsewhere.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t inode_high = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
    friend bool operator<(const FileId& a, const FileId& b) {
        return std::tie(a.device, a.inode_high, a.inode) <
               std::tie(b.device, b.inode_high, b.inode);
    }
};

}  // namespace parmconv
