// Finding, reading and safely replacing the Parm file: the one interface between the run and the
// platform. Every system call of the program is made behind it, in the platform's own files
// (src/posix/, src/windows/), which the build chooses.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

// ParmDirectory: where a run looks; NativeParmFile: what this platform holds of the file;
// ParmWorkspace: the room a run needs, too big for a stack.
#include "native_parm_file.hpp"
#include "parm_layout.hpp"

namespace parmconv {

inline constexpr std::string_view parm_file_name = "calparm.dat";

// Whether a directory entry's name is the Parm file's, ignoring ASCII letter case: narrow on
// POSIX systems, wide on Windows.
template <typename Char>
[[nodiscard]] constexpr bool matches_parm_file_name(std::basic_string_view<Char> name) {
    const auto lower = [](Char c) { return c >= 'A' && c <= 'Z' ? static_cast<Char>(c + 32) : c; };
    return std::equal(name.begin(), name.end(), parm_file_name.begin(), parm_file_name.end(),
                      [&](Char a, char b) { return lower(a) == static_cast<Char>(b); });
}

// A name in a directory, NUL-ended: the Parm file's, a link's, or the new file's.
using EntryName = std::array<char, 256>;

// What went wrong, as a value: "WHAT SUBJECT: REASON", each part there only when it is known.
struct Fault {
    const char* what = nullptr;  // what could not be done, or what is wrong
    EntryName subject{};         // the entry concerned, when it is not the Parm file itself
    const char* why = nullptr;   // the reason, when it is not the system's
    std::error_code code;        // the system's reason
    explicit operator bool() const {
        return what != nullptr || why != nullptr || static_cast<bool>(code);
    }
};

// A file beside the Parm file that a run could not remove, or kept on purpose.
enum class Leftover {
    none,
    new_file,          // a failed run could not remove the new file
    old_file,          // a conversion could not remove the old file, from under its second name
    changed_old_file,  // the name holds the new layout, and the old file, which another program
                       // changed meanwhile, is kept under its second name
};

struct LeftBehind {
    Leftover kind = Leftover::none;
    EntryName name{};
    std::error_code code;  // why it could not be removed
};

// The Parm file as found in the current directory, from the first look at it to the end of the
// run.
struct ParmFile {
    // The entries whose names match the file's name; the first is the Parm file. More than one
    // is a failure; only the first few are kept for the message that names them.
    std::array<EntryName, 4> names{};
    std::size_t name_count = 0;
    std::uint64_t size = 0;      // when it was read
    std::size_t head_count = 0;  // how many of its first bytes were read
    LeftBehind left_behind;
    NativeParmFile native;
};

// Makes the standard streams safe to have: a closed one is occupied by a descriptor on which
// every read and write fails, so that no file opened later takes its number and receives a
// message; and a write to a gone reader, or past the file-size limit, fails rather than kills.
[[nodiscard]] Fault guard_standard_streams();

// Holds off the signals that ask a program to stop (SIGTERM, SIGHUP and SIGINT) for the run, so
// that none cuts it between two steps: the replacement asks for them before it starts and
// before the rename, and fails if one came; the run ends by it once the file is dealt with.
[[nodiscard]] Fault hold_stop_signals();

// The stop signal that came during the run, or 0.
[[nodiscard]] int pending_stop();

// Ends the process by the signal, as if it had come at once.
[[noreturn]] void end_by_signal(int signal);

// Pins the current directory, where parmconv looks for the file.
[[nodiscard]] Fault open_current_directory(ParmDirectory& directory);

// Lets a pinned directory go.
void close_directory(ParmDirectory& directory);

// Finds "calparm.dat" in the directory (or, when it is missing, the one entry that matches it
// ignoring ASCII letter case), follows it to the regular file it is or leads to, opens that,
// takes it for this run alone once it is known that it may be opened for update, and reads its
// first bytes into the head.
[[nodiscard]] Fault read_old_parm_file(const ParmDirectory& where, ParmFile& file, FileHead& head,
                                       ParmWorkspace& space);

// Replaces the file read with the new layout atomically: a new file beside it, with its owner,
// group, permissions and attributes, written whole and synced, then put at the name, provided
// the name still holds that file, unchanged, and no other program opened it for writing until
// the new file had the name. On failure the new file is removed, or named in left_behind when
// even that fails, and the old file stays.
[[nodiscard]] Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts,
                                        ParmWorkspace& space);

// Makes the rename durable by syncing the directory that holds the file.
[[nodiscard]] Fault sync_parm_directory(const ParmFile& file);

// Lets the file go: its lock and everything held of it.
void release_parm_file(ParmFile& file);

}  // namespace parmconv
