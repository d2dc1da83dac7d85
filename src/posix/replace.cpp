// Replacing the Parm file on a POSIX system: a new file in the directory that holds it, written
// whole, given the old file's metadata and synced, then put at the name, provided the name still
// holds the file read, unchanged, and no other program opened that file for writing until the
// new file had the name; every call relative to the descriptors pinned when it was read.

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

namespace parmconv {
namespace {

using posix::changed;
using posix::lease_stands;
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
        return system_fault("cannot create the new file");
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

// After the names were exchanged: whether the old file is under the new file's name, and no
// other program has opened it for writing, or written it, since it was read. (Its change time
// is the exchange's.)
Fault check_exchanged(const NativeParmFile& native, const NewFile& made) {
    if (Fault fault = posix::name_holds(native.directory.get(), made.name.data(), native.status)) {
        return fault;
    }
    return posix::file_unchanged(native.file.get(), native.status, native.leased, false);
}

// Puts the new file at the name by exchanging the two names, so that the old file stays
// reachable until it is known that no other program opened it for writing meanwhile: a writer
// that did waits on the run's lease, and the names are exchanged back before the lease goes, so
// that its write reaches the file at the name. Where the system has no such exchange (kernels
// before 3.15, some file systems), a plain rename, whose last moment stays unguarded. replaced
// tells whether the name holds the new file afterwards.
Fault put_in_place(ParmFile& file, const NewFile& made, bool& replaced) {
    const NativeParmFile& native = file.native;
    const int dir = native.directory.get();
    const char* name = native.name.data();
    if (renameat2(dir, made.name.data(), dir, name, RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            return system_fault("cannot rename the new file over it");
        }
        replaced = renameat(dir, made.name.data(), dir, name) == 0;
        return replaced ? Fault{} : system_fault("cannot rename the new file over it");
    }
    replaced = true;
    Fault fault = check_exchanged(native, made);
    // Exchanged back, the other program's write reaches the old file at the name; but not if a
    // program has opened the new file by the name meanwhile, as its write would then be lost.
    if (fault && !lease_stands(made.leased_fd.get(), made.leased) &&
        renameat2(dir, made.name.data(), dir, name, RENAME_EXCHANGE) == 0) {
        replaced = false;
        return fault;
    }
    LeftBehind& left = file.left_behind;
    if (fault) {
        left = {Leftover::changed_old_file, made.name, {}};
    } else if (unlinkat(dir, made.name.data(), 0) != 0) {
        left = {Leftover::old_file, made.name, std::error_code(errno, std::system_category())};
    }
    return fault;
}

}  // namespace

namespace posix {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Fault changed() {
    return Fault::said(changed_during_run);
}

bool take_read_lease(int fd) {
    for (const long millis : {1, 2, 4, 8, 16}) {
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            return true;
        }
        if (errno != EAGAIN) {
            return false;
        }
        const timespec pause{0, millis * 1000000};
        nanosleep(&pause, nullptr);
    }
    return fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

Fault lease_stands(int fd, bool leased) {
    if (!leased) {
        return {};
    }
    const int lease = fcntl(fd, F_GETLEASE);
    if (lease < 0) {
        return system_fault("cannot check its lease");
    }
    return lease == F_RDLCK ? Fault{} : changed();
}

Fault file_unchanged(int fd, const struct stat& then, bool leased, bool with_change_time) {
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return changed();
    }
    if (Fault fault = lease_stands(fd, leased)) {
        return fault;
    }
    if (now.st_size != then.st_size || !same_time(now.st_mtim, then.st_mtim) ||
        (with_change_time && !same_time(now.st_ctim, then.st_ctim))) {
        return changed();
    }
    return {};
}

Fault name_holds(int directory, const char* name, const struct stat& file) {
    struct stat named {};
    return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, file)
               ? Fault{}
               : changed();
}

Fault check_unchanged(const NativeParmFile& native) {
    if (Fault fault = stop_requested()) {
        return fault;
    }
    if (Fault fault = name_holds(native.directory.get(), native.name.data(), native.status)) {
        return fault;
    }
    return file_unchanged(native.file.get(), native.status, native.leased, true);
}

}  // namespace posix

Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts, ParmWorkspace& space) {
    const NativeParmFile& native = file.native;
    if (Fault fault = posix::stop_requested()) {
        return fault;
    }
    NewFile made;
    Fault fault = make_new_file(native, parts, space, made);
    if (!fault) {
        fault = posix::check_unchanged(native);
    }
    // The backup is made once nothing but the new file's taking the name is left to do: the link
    // changes the old file's change time, which the check above compares.
    if (!fault && file.keep_backup) {
        fault = posix::keep_backup(file);
    }
    bool replaced = false;
    if (!fault) {
        fault = put_in_place(file, made, replaced);
    }
    if (fault && !replaced) {
        posix::drop_backup(file);
    }
    if (fault && !replaced && made.name[0] != '\0' &&
        unlinkat(native.directory.get(), made.name.data(), 0) != 0) {
        file.left_behind = {Leftover::new_file, made.name,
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
