// Replacing the Parm file on a POSIX system: a new file in the directory that holds it, written
// whole, given the old file's metadata, synced and leased, then put at the name by the placing
// step (place.cpp); every call relative to the descriptors pinned when it was read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <span>

#include "descriptor.hpp"
#include "parm_file.hpp"
#include "posix_file.hpp"
#include "process.hpp"
#include "texts.hpp"

namespace parmconv {
namespace {

using posix::changed;
using posix::same_file;
using posix::system_fault;

// Writes the whole buffer, going on after short writes and interruptions; a write that makes no
// progress is an error.
Fault write_fully(int fd, std::span<const std::byte> buffer) {
    while (!buffer.empty()) {
        const ssize_t put = write(fd, buffer.data(), buffer.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = EIO;  // no progress, which a regular file never makes
            }
            return system_fault("cannot write the new file");
        }
        buffer = buffer.subspan(static_cast<std::size_t>(put));
    }
    return {};
}

// The new file, once it is complete: its name, what it is, and a read lease on it, which tells
// of any program that opens it for writing by the Parm file's name once it has that name.
struct NewFile {
    EntryName name{};
    struct stat status {};
    posix::Descriptor leased_fd;
    bool leased = false;
};

// Opens the complete new file again, for reading alone, and leases it. The kernel leases a file
// only while no one has it open for writing, the run's own descriptor included, which is closed
// by now; a file system without leases does without.
Fault lease_new_file(int directory, NewFile& made) {
    made.leased_fd.reset(openat(directory, made.name.data(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!made.leased_fd.valid() || fstat(made.leased_fd.get(), &opened) != 0 ||
        !same_file(opened, made.status)) {
        return changed();
    }
    made.leased = posix::take_read_lease(made.leased_fd.get());
    if (made.leased || errno == EINVAL || errno == EACCES || errno == ENOSYS || errno == ENOTSUP) {
        return {};
    }
    return errno == EAGAIN ? changed() : system_fault("cannot lease the new file");
}

// Writes the parts to the new file, gives it the old one's metadata and syncs it.
Fault fill_new_file(int fd, const NativeParmFile& native, const NewLayoutParts& parts,
                    ParmWorkspace& space) {
    if (Fault fault = posix::carry_inode_flags(native.file.get(), fd)) {
        return fault;
    }
    for (const std::span<const std::byte> part : parts) {
        if (Fault fault = write_fully(fd, part)) {
            return fault;
        }
    }
    if (Fault fault =
            posix::carry_metadata(native.file.get(), native.status, fd, space.attributes)) {
        return fault;
    }
    if (fsync(fd) != 0) {
        return system_fault("cannot sync the new file");
    }
    return {};
}

// Makes the new file, complete and leased; its name is in made even when this fails.
Fault make_new_file(const NativeParmFile& native, const NewLayoutParts& parts, ParmWorkspace& space,
                    NewFile& made) {
    posix::Descriptor fd(posix::create_new_file(native.directory.get(), native.name, made.name));
    if (!fd.valid()) {
        made.name = {};
        return system_fault(text::cannot_create);
    }
    Fault fault = fill_new_file(fd.get(), native, parts, space);
    if (!fault && fstat(fd.get(), &made.status) != 0) {
        fault = system_fault("cannot check the new file");
    }
    if (close(fd.release()) != 0 && !fault) {
        fault = system_fault("cannot close the new file");
    }
    return fault ? fault : lease_new_file(native.directory.get(), made);
}

}  // namespace

Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts, bool keep_backup,
                          ParmWorkspace& space) {
    const NativeParmFile& native = file.native;
    if (Fault fault = stop_requested()) {
        return fault;
    }
    NewFile made;
    Fault fault = make_new_file(native, parts, space, made);
    bool replaced = false;
    if (!fault) {
        fault = posix::place_at_name(
            file, {made.name, made.leased_fd.get(), made.status, made.leased},
            keep_backup ? Replacement::conversion_keeping_backup : Replacement::conversion,
            replaced);
    }
    if (fault && !replaced && made.name[0] != '\0' &&
        unlinkat(native.directory.get(), made.name.data(), 0) != 0) {
        file.left_behind = {LeftBehind::new_file, made.name,
                            std::error_code(errno, std::system_category())};
    }
    return fault;
}

Fault sync_parm_directory(const ParmFile& file) {
    const char* what = "cannot sync its directory";
    const posix::Descriptor fd(
        openat(file.native.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        // A directory that may be written and searched but not read: its file system is synced
        // whole instead, which takes the rename with it.
        const Fault unopened = system_fault(what);
        return syncfs(file.native.file.get()) == 0 ? Fault{} : unopened;
    }
    return fsync(fd.get()) != 0 ? system_fault(what) : Fault{};
}

}  // namespace parmconv
