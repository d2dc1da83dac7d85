// Finding, reading and safely replacing the Parm file. Every system call of the program is made
// here.
#pragma once

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstddef>
#include <string_view>
#include <system_error>

#include "parm_layout.hpp"

namespace parmconv {

inline constexpr std::string_view parm_file_name = "calparm.dat";
using ParmName = std::array<char, parm_file_name.size() + 1>;  // NUL-ended

// What went wrong: what was being done, the system's reason, or both.
struct Fault {
    const char* what = nullptr;
    std::error_code code;
    explicit operator bool() const { return what != nullptr || static_cast<bool>(code); }
};

// The Parm file as found in the current directory.
struct ParmFile {
    // The entries whose names match the file's name; the first is the Parm file. More than one
    // is a failure; only the first few are kept for the message that names them.
    std::array<ParmName, 4> names{};
    std::size_t name_count = 0;
    bool new_layout = false;  // already the new layout's size: nothing was read
    struct stat status {};    // of the file itself, links followed
    // Where the file's content lives: its name, or the resolved target of a symbolic link.
    std::array<char, PATH_MAX> path{};
};

// Occupies closed standard descriptors with /dev/null, so that no file opened later takes
// their number and receives a message, and lets a write to a gone reader fail rather than kill
// the process. Returns false if that cannot be done.
[[nodiscard]] bool guard_standard_streams();

// Finds "calparm.dat" (or, when it is missing, the one entry that matches it ignoring ASCII
// letter case), opens it for update and, unless it already has the new layout's size, reads the
// old layout's first 197 bytes into the image. Bytes a short file lacks stay as they were.
[[nodiscard]] Fault read_old_parm_file(ParmFile& file, const OldLayoutParts& parts);

// Replaces the file's content with the new layout atomically: a new file beside it, with its
// owner, group and permission bits, written whole and synced, then renamed over it. On failure
// the new file is removed and the old content stays.
[[nodiscard]] Fault write_new_parm_file(const ParmFile& file, const NewLayoutParts& parts);

// Makes the rename durable by syncing the directory that holds the file.
[[nodiscard]] Fault sync_parm_directory(const ParmFile& file);

}  // namespace parmconv
