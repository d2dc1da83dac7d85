// Finding, reading and safely replacing the Parm file: the interface between the conversion run
// and the platform's file handling, in the platform's own files (src/posix/, src/windows/),
// which the build chooses. The process (src/process.hpp), the walk of a tree (src/tree_walk.hpp)
// and a tree's lock (src/tree_lock.hpp) have interfaces of their own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// ParmDirectory: where a run looks; NativeParmFile: what this platform holds of the file;
// ParmWorkspace: the room a run needs, too big for a stack.
#include "fault.hpp"
#include "file_id.hpp"
#include "native_parm_file.hpp"
#include "parm_layout.hpp"

namespace parmconv {

inline constexpr std::string_view parm_file_name = "calparm.dat";

// The suffix of a backup's name: calparm.dat.bak beside calparm.dat.
inline constexpr std::string_view backup_suffix = ".bak";

// Whether a directory entry's name is the Parm file's, ignoring ASCII letter case: narrow on
// POSIX systems, wide on Windows.
template <typename Char>
[[nodiscard]] constexpr bool matches_parm_file_name(std::basic_string_view<Char> name) {
    const auto lower = [](Char c) { return c >= 'A' && c <= 'Z' ? static_cast<Char>(c + 32) : c; };
    return std::equal(name.begin(), name.end(), parm_file_name.begin(), parm_file_name.end(),
                      [&](Char a, char b) { return lower(a) == static_cast<Char>(b); });
}

// A file beside the Parm file that this run could not remove, or kept on purpose.
struct LeftBehind {
    enum Kind {
        none,
        new_file,          // a failed run could not remove the new file
        old_file,          // a conversion could not remove the old file, from under its second
                           // name
        changed_old_file,  // the name holds the new layout, and the old file, which another
                           // program changed meanwhile, is kept under its second name
        converted_file,    // a restoring run could not remove the converted file, under the
                           // backup's name
        changed_converted_file,  // the name holds the backup, and the converted file, which
                                 // another program changed meanwhile, is kept under the
                                 // backup's name
    };
    Kind kind = none;
    EntryName name{};
    std::error_code code;  // why it could not be removed
};

// What a run found of the Parm file and did beside it, which its result tells.
struct FileFindings {
    // The entries whose names match the file's name (so are as long); the first is the Parm
    // file. More than one is a failure; only the first few are kept for the message that names
    // them.
    std::array<std::array<char, parm_file_name.size() + 1>, 4> names{};
    std::size_t name_count = 0;
    std::uint64_t size = 0;  // when it was read
    LeftBehind left_behind;
    std::error_code backup_left;   // why the backup made could not be removed after a failure
    EntryName earlier_new_file{};  // a new file of an earlier run beside it, the first one seen
    bool finished_interrupted = false;  // the run finished what an interrupted one left
    EntryName backup{};                 // the backup kept, or put back
    std::string same_as;                // the installation that took this file first
};

// The Parm file as a run holds it, from the first look at it to the end of the run: what it
// found, and the platform's state, which is the run's own.
struct ParmFile : FileFindings {
    std::size_t head_count = 0;  // how many of its first bytes were read
    NativeParmFile native;
};

// The caller's, where installations are many: takes the file, at its place (a text that tells its
// directory and its name there), for the installation being converted, for the rest of the run
// where it was reached by a link (lasting: another installation may reach it again); false, with
// the installation that took it first in taken_by, where another has.
using ClaimFile =
    std::function<bool(const std::string& place, bool lasting, std::string& taken_by)>;

// What a replacement of the file read is.
enum class Replacement {
    conversion,
    conversion_keeping_backup,  // the old file kept beside it, its name + ".bak"
    restore,                    // the backup put back
};

// Notes an entry of a directory whose name matches the Parm file's ignoring letter case (so it is
// ASCII), and tells whether it is the exact name.
bool note_parm_file_entry(ParmFile& file, std::string_view name);

// Notes an entry of a directory if it is a new file that an earlier run left, ".NAME.XXXXXX"
// with NAME the Parm file's ignoring letter case, and none is noted yet.
void note_earlier_new_file(EntryName& noted, std::string_view name);

// Takes the file, at this place, for the installation, where the run has claims (claim is not
// empty); false (with same_as set) when another installation of the run took it first.
[[nodiscard]] bool claim_parm_file(ParmFile& file, const ClaimFile& claim, const std::string& place,
                                   bool lasting);

// Takes the entry that is the Parm file from those noted: the exact name where it is among them,
// else the one that matches; missing when none does, and a fault when several do (all named).
[[nodiscard]] Fault choose_parm_file(ParmFile& file, bool exact, const Fault& missing);

// Pins the current directory, where parmconv looks for the file.
[[nodiscard]] Fault open_current_directory(ParmDirectory& directory);

// Which directory a pinned one is.
[[nodiscard]] Fault directory_id(const ParmDirectory& directory, FileId& id);

// Finds "calparm.dat" in the directory (or, when it is missing, the one entry that matches it
// ignoring ASCII letter case), follows it to the regular file it is or leads to, claims it
// (where the run has claims: same_as tells when another installation has it, and nothing more is
// done), opens that, takes it for this run alone once it is known that it may be opened for
// update, and reads its first bytes into the head.
[[nodiscard]] Fault read_old_parm_file(const ParmDirectory& where, const ClaimFile& claim,
                                       ParmFile& file, FileHead& head, ParmWorkspace& space);

// Makes the file read's replacement: a new file beside it, with its owner, group, permissions
// and attributes, written whole, synced unless sync is false (a batch then syncs its file system
// before it is placed), complete and leased. On failure it is removed, or named in left_behind
// when even that fails.
[[nodiscard]] Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts, bool sync,
                                        ParmWorkspace& space);

// Puts the new file made at the name atomically, provided the name still holds the file read,
// unchanged, and no other program opened it for writing until the new file had the name. On
// failure the new file is removed, or named in left_behind when even that fails, and the old
// file stays. Keeping the backup, the old file gets its second name as the backup once nothing
// but putting the new file at the name is left.
[[nodiscard]] Fault place_new_parm_file(ParmFile& file, bool keep_backup, ParmWorkspace& space);

// Removes the new file made, which is not to be placed: left_behind names it if that fails.
void discard_new_parm_file(ParmFile& file);

// Makes the rename durable by syncing the directory that holds the file.
[[nodiscard]] Fault sync_parm_directory(const ParmFile& file);

// Whether one sync of a file system makes the new files and renames of a batch durable, and
// reports what failed to be written: false where the system has no such sync (Windows), or it
// reports nothing (Linux before 5.8), and each file is synced alone.
[[nodiscard]] bool file_system_syncs_report_errors();

// Whether two files read are on one file system, which one sync makes durable.
[[nodiscard]] bool same_file_system(const ParmFile& a, const ParmFile& b);

// Syncs the file system that holds the file read: the new files and renames made there.
[[nodiscard]] Fault sync_file_system(const ParmFile& file);

// What a replacement of the file read would be refused for, as far as it can be seen without
// writing: an append-only or immutable file or directory, a read-only file system, a directory
// the caller may not write, a backup that is there already (keeping one), unless it is a second
// name of the file read, which a stopped conversion left and the next one takes as its backup
// (finished_interrupted). Restoring, the reasons are the restore's.
[[nodiscard]] Fault check_replaceable(ParmFile& file, Replacement replacement);

// What is at the backup's name beside the file read.
enum class BackupFound {
    none,
    backup,       // a backup, which may be put back
    file_itself,  // a second name of the file read: what a conversion that was stopped before the
                  // exchange leaves
};

// Opens the backup beside the file read (its name + ".bak") and, when it is one that a run could
// have made (a regular file, not a link, of one link, owned by the file's owner and group), takes
// it for the run as the file is and reads its first bytes; anything else at the name is refused,
// saying what it is.
[[nodiscard]] Fault read_parm_backup(ParmFile& file, FileHead& head, std::size_t& count,
                                     std::uint64_t& size, BackupFound& found);

// Puts the backup read back at the file's name, atomically, provided that neither has changed
// since they were read; the converted file goes. On failure both stay as they were.
[[nodiscard]] Fault restore_parm_backup(ParmFile& file, ParmWorkspace& space);

// Removes the backup's name, provided it still holds what was read there, unchanged: the
// converted file that a restore stopped before its end left there, or a second name of the file
// read.
[[nodiscard]] Fault remove_parm_backup(ParmFile& file);

// Whether the new file of an earlier run noted beside the file read holds nothing that is not
// kept elsewhere: a second name of the file read or of its backup, or a file of the file's owner
// (or the caller's) whose bytes are the start of the conversion given, the new file of a run
// stopped before it had the name. So it is, and remove asks for it, it is removed.
[[nodiscard]] bool settle_earlier_new_file(ParmFile& file, std::span<const std::byte> conversion,
                                           bool remove);

// Lets the file go: its lock and everything held of it, and a new file made and not placed.
void release_parm_file(ParmFile& file);

}  // namespace parmconv
