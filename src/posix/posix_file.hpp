// What the POSIX implementation's files share.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "parm_file.hpp"
#include "texts.hpp"
#include "walk_directory.hpp"

namespace parmconv::posix {

// The reason errno gives for the call that just failed.
inline Fault system_fault(const char* what = nullptr) {
    return Fault::system(what, std::error_code(errno, std::system_category()));
}

inline Fault error_fault(const char* what, std::errc error) {
    return Fault::system(what, std::make_error_code(error));
}

// How often each device is mounted, from the text of a mount table (/proc/self/mountinfo).
[[nodiscard]] MountCounts parse_mount_table(std::string_view table);

// That the file changed during the run.
[[nodiscard]] Fault changed();

[[nodiscard]] bool same_file(const struct stat& a, const struct stat& b);

// Takes a read lease on the open file; false, with errno, when none is had. The kernel refuses one
// (EAGAIN) while anyone has the file open for writing, and may go on counting a writer for a moment
// after its last close, while something else still held the closed file: most likely the run's own
// writer just closed, seen so about once in a million files. So a refusal is asked again for some
// 30 ms before it stands, and a program that holds the file open for writing holds a run up no
// longer. Where the process answers broken leases, the lease tells of its breaking by their
// signal, which names the descriptor.
[[nodiscard]] bool take_read_lease(int fd);

// The signal that tells of a broken lease, where the process answers them; else 0.
[[nodiscard]] int lease_break_signal();

// Requires that a read lease taken for the run still stands: no other program has asked to open
// the file for writing since. A file not leased tells nothing.
[[nodiscard]] Fault require_lease(int fd, bool leased);

// Requires that the open file is as it was: its lease standing, its size and time of
// modification (and with_change_time, of change) the same.
[[nodiscard]] Fault require_unchanged(int fd, const struct stat& then, bool leased,
                                      bool with_change_time);

// Requires that the name in the directory holds that very file.
[[nodiscard]] Fault require_name_holds(int directory, const char* name, const struct stat& file);

// Requires that the name still holds the Parm file read, the file is as it was read, and the run
// has not been asked to stop.
[[nodiscard]] Fault require_as_read(const NativeParmFile& native);

// A file to put at the Parm file's name from a name of its own beside it: the new file that a
// conversion made, or the backup that a restore read; open, and leased where the system leases.
struct Incoming {
    const EntryName& name;
    int fd;
    const struct stat& status;
    bool leased;
};

// Puts the incoming file at the Parm file's name, the one step of every replacement: provided
// the name still holds the file read, unchanged, and the incoming one's name holds it,
// unchanged, the two names are exchanged (a conversion that keeps its backup makes it just
// before). Then the
// name must hold the incoming file, and the incoming one's name the file read, which no other
// program may have opened for writing since it was read; otherwise the names are exchanged back,
// unless a program may have opened the incoming file by the name meanwhile, when the file read
// stays under the incoming one's name and is named in left_behind. All being well, the file read
// goes. replaced tells whether the name holds the incoming file afterwards.
[[nodiscard]] Fault place_at_name(ParmFile& file, const Incoming& incoming, Replacement replacement,
                                  bool& replaced);

// Gives the open file a second name in its directory: through /proc, which names the open file
// itself; where /proc is missing (a bare chroot), by the file's name, and the new name is checked
// to hold the file. 0, or the error; ESTALE when another file took the name meanwhile.
[[nodiscard]] int link_open_file(int fd, const NativeParmFile& native, const char* name);

// Gives the Parm file read a second name beside it, ".NAME.XXXXXX" with the X's random, as the
// new file's; 0, or the error.
[[nodiscard]] int link_second_name(const NativeParmFile& native, EntryName& name);

// Gives the Parm file read its backup beside it, its name + ".bak": a second hard link, so that
// it keeps the very file, bytes, owner, mode, attributes and times. One that is there already is
// never overwritten.
[[nodiscard]] Fault keep_backup(ParmFile& file);

// Removes the backup made, if the run did not replace the file after all.
void drop_backup(ParmFile& file);

// Creates the new file ".NAME.XXXXXX" in the directory, exclusively, readable by its owner alone,
// with the X's random; its name goes to name. -1 with errno on failure.
[[nodiscard]] int create_new_file(int directory, const EntryName& old_name, EntryName& name);

// Follows a name in the directory to the regular file it is or leads to, one component at a
// time, each opened without following and looked at before the next step, so that what is
// looked at is what is used. On success the file's directory, name and status are in the native
// part, and found is the file pinned (O_PATH).
[[nodiscard]] Fault follow_to_file(Descriptor directory, const char* name, NativeParmFile& native,
                                   Descriptor& found, LinkWalk& walk);

// Gives the new file the old one's owner and group, extended attributes (its ACL among them)
// and permission bits, removes what the old one lacks, and checks that all of them are now the
// same: anything that cannot be made the same is a failure. What the new file is then, in
// new_status.
[[nodiscard]] Fault carry_metadata(int old_file, const struct stat& old_status, int new_file,
                                   AttributeBuffers& buffers, struct stat& new_status);

// Gives the new file, while it is still empty, the old one's settable inode flags (no dump, no
// access time, synchronous writes, no copy on write, compression and the like) and project id;
// a flag that cannot be made the same is a failure.
[[nodiscard]] Fault carry_inode_flags(int old_file, int new_file);

}  // namespace parmconv::posix
