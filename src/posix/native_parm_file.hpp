// What the Parm file's handling holds of the file on a POSIX system: descriptors, each object
// pinned once and every later call made relative to it.
#pragma once

#include <sys/stat.h>

#include <array>
#include <climits>
#include <string>

#include "descriptor.hpp"
#include "workspace.hpp"

namespace parmconv {

// Whether a backslash separates the names of a path, and so is never part of one.
inline constexpr bool backslash_separates = false;

// A directory to look for the Parm file in, pinned by a descriptor: the current directory, or
// one that a walk of a tree opened. A walk's listing tells what it showed of the Parm file, so
// that the file's handling need not list the directory again: that its exact name is there, and
// a new file that an earlier run left beside it.
struct ParmDirectory {
    posix::Descriptor fd;
    bool listed_exact = false;
    std::array<char, NAME_MAX + 1> listed_new_file{};
};

// The journal of a run of parmconv-all, open for appending.
struct Journal {
    [[nodiscard]] bool valid() const { return fd.valid(); }
    posix::Descriptor fd;
};

// A tree taken by this run of parmconv-all: its lock file, open and locked, and where it is.
struct TreeLock {
    TreeLock() = default;
    TreeLock(TreeLock&&) noexcept = default;
    TreeLock& operator=(TreeLock&&) = delete;
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;
    ~TreeLock() { release(); }
    // Lets the tree go: the lock file's name goes first, then the lock.
    void release();

    posix::Descriptor fd;
    int place = -1;  // the directory of the locks, open for the whole process
    std::string name;
};

struct NativeParmFile {
    posix::Descriptor directory;  // the directory that holds the file itself, links followed
    posix::Descriptor file;       // the file, open for reading and locked
    std::array<char, NAME_MAX + 1> name{};  // its name in that directory
    struct stat status {};                  // as it was when its bytes were read
    bool leased = false;                    // whether the kernel tells of any writer from then on
    // Converting: the new file beside it, once complete, until it has the name or is removed.
    std::array<char, NAME_MAX + 1> new_name{};
    posix::Descriptor new_file;  // open for reading alone, and leased where the system leases
    struct stat new_status {};
    bool new_leased = false;
    posix::Descriptor backup;  // restoring: the backup, open for reading and locked
    struct stat backup_status {};
    bool backup_leased = false;
};

struct ParmWorkspace {  // NOLINT(cppcoreguidelines-pro-type-member-init): as its parts
    posix::LinkWalk walk;
    posix::AttributeBuffers attributes;
};

}  // namespace parmconv
