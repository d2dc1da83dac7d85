// The room a run needs beyond what it holds of the file: following a name's links and comparing
// two files' extended attributes. Large for a stack, so each run is handed one that lives
// elsewhere (static storage, or one per job); every part is written before it is read, so none
// is ever cleared.
#pragma once

#include <linux/limits.h>
#include <sys/types.h>

#include <array>
#include <cstddef>

#include "descriptor.hpp"

namespace parmconv::posix {

inline constexpr std::size_t max_links = 40;  // the kernel's own limit in one lookup
inline constexpr std::size_t path_capacity = std::size_t{2} * PATH_MAX;

// A link met on the way, as it was when followed.
struct LinkMet {
    uid_t owner;
    nlink_t links;          // its hard links
    uid_t directory_owner;  // of the directory that holds it
    mode_t directory_mode;
    std::array<char, NAME_MAX + 1> name;
};

// The path still to be walked, kept at the end of the buffer, so that a link's target goes in
// front of it without moving it.
struct Remaining {
    std::array<char, path_capacity> buffer;
    std::size_t begin;
};

// Where following a path through its links stands: the directory it is in, what remains, and
// the links it followed.
struct LinkWalk {  // NOLINT(cppcoreguidelines-pro-type-member-init): each part written before read
    Descriptor directory;
    Remaining path;
    std::array<LinkMet, max_links> links;
    std::size_t link_count;
    std::array<char, PATH_MAX> target;  // of the link being followed
};

// The kernel's bounds on the list of a file's attribute names and on one value: the buffers
// need never grow.
struct AttributeBuffers {
    std::array<char, XATTR_LIST_MAX> old_names;
    std::array<char, XATTR_LIST_MAX> new_names;
    std::array<char, XATTR_SIZE_MAX> old_value;
    std::array<char, XATTR_SIZE_MAX> new_value;
};

}  // namespace parmconv::posix
