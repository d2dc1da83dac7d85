// The Parm file on a POSIX system: found from a pinned working directory, opened as the regular
// file it was seen to be, locked and read, all through descriptors. No path is ever built from
// names. Its replacement is in replace.cpp.

#include "parm_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <span>
#include <string_view>

#include "posix_file.hpp"
#include "texts.hpp"

namespace parmconv {
namespace {

using posix::error_fault;
using posix::system_fault;

// Collects the directory's entries that match the Parm file's name ignoring letter case, and
// tells whether the exact name is among them; notes a new file an earlier run left.
Fault scan_for_name(int directory, ParmFile& file, bool& exact) {
    posix::Descriptor fd(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = fd.valid() ? fdopendir(fd.get()) : nullptr;
    if (dir == nullptr) {
        return system_fault();
    }
    (void)fd.release();  // the listing's now
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (matches_parm_file_name(name)) {
            exact = note_parm_file_entry(file, name) || exact;
        } else {
            note_earlier_new_file(file.earlier_new_file, name);
        }
    }
    const Fault fault = errno != 0 ? system_fault() : Fault{};
    closedir(dir);
    return fault;
}

// Picks the entry that is the Parm file by the names the directory lists: the exact name, else
// the one case variant. Where letter case is ignored, the exact name finds a file stored as
// CALPARM.DAT, say; the listing gives the name it is stored under, which the replacement keeps.
// A directory that may be searched but not read is asked for the exact name alone.
Fault find_parm_file(int directory, ParmFile& file) {
    bool exact = false;
    Fault fault = scan_for_name(directory, file, exact);
    if (fault.code == std::errc::permission_denied) {
        struct stat entry {};
        exact = fstatat(directory, parm_file_name.data(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exact && errno != ENOENT) {
            return system_fault();
        }
        fault = {};
    }
    if (fault) {
        return fault;
    }
    return choose_parm_file(file, exact,
                            error_fault(nullptr, std::errc::no_such_file_or_directory));
}

// Opens the pinned file, never waiting: a lease that another program holds on it makes the open
// fail at once (EWOULDBLOCK) rather than wait for the kernel to break it. Through /proc the open
// reaches the very file pinned; where /proc is missing (a bare chroot), the name is opened again
// without following, and the file's identity compared by the caller.
int open_pinned(int pinned, const NativeParmFile& native, int access) {
    constexpr std::string_view fd_directory = "/proc/self/fd/";
    std::array<char, 32> own{};
    std::copy(fd_directory.begin(), fd_directory.end(), own.begin());
    std::to_chars(own.begin() + fd_directory.size(), own.end() - 1, pinned);
    const int fd = open(own.data(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    return openat(native.directory.get(), native.name.data(),
                  access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

Fault in_use() {
    return Fault::said(text::in_use);
}

// The fault of an open of the pinned file that failed.
Fault open_fault() {
    return errno == EWOULDBLOCK ? in_use() : system_fault();
}

// Takes the file for this run alone, without waiting: first an exclusive flock, before the file
// is ever opened for writing, so that a second run never disturbs the first; then a look that it
// may be opened for update; then a record lock over the whole file on the open file description,
// which keeps off any writer that locks, and a look for a holder of a shared one. So a holder of
// either kind of lock, on any part of the file, is seen. The file kept for the run is open for
// reading only, as the kernel leases only such a file.
Fault lock_for_this_run(int fd, int pinned, const NativeParmFile& native) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? in_use() : system_fault(text::cannot_lock);
    }
    if (!posix::Descriptor(open_pinned(pinned, native, O_RDWR)).valid()) {
        return open_fault();
    }
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;  // from the start, l_len 0: to the end, however far it grows
    if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        return errno == EAGAIN || errno == EACCES ? in_use() : system_fault(text::cannot_lock);
    }
    whole.l_type = F_WRLCK;
    if (fcntl(fd, F_OFD_GETLK, &whole) != 0) {
        return system_fault(text::cannot_lock);
    }
    return whole.l_type == F_UNLCK ? Fault{} : in_use();
}

// Takes a read lease, which the kernel grants only while no other program has the file open for
// writing (a writable mapping included), and breaks when one opens it for writing later: the
// replacement then refuses, where a write through a mapping would change no time stamp. Leases
// are had by the file's owner and by root, on most file systems; elsewhere the run does without.
Fault lease_for_this_run(int fd, bool& leased) {
    leased = posix::take_read_lease(fd);
    if (leased || errno == EINVAL || errno == EACCES || errno == ENOSYS || errno == ENOTSUP) {
        return {};
    }
    return errno == EAGAIN ? in_use() : system_fault("cannot lease it");
}

// Reads until the buffer is full or the file ends; count tells how much arrived.
Fault read_fully(int fd, std::span<std::byte> buffer, std::size_t& count) {
    count = 0;
    while (count < buffer.size()) {
        const ssize_t got = read(fd, buffer.subspan(count).data(), buffer.size() - count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return system_fault("cannot read it");
        }
        if (got == 0) {
            break;
        }
        count += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

Fault open_current_directory(ParmDirectory& directory) {
    directory.fd.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return directory.fd.valid() ? Fault{} : system_fault("cannot open the current directory");
}

Fault directory_id(const ParmDirectory& directory, FileId& id) {
    struct stat status {};
    if (fstat(directory.fd.get(), &status) != 0) {
        return system_fault();
    }
    id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    return {};
}

Fault read_old_parm_file(const ParmDirectory& where, const ClaimFile& claim, ParmFile& file,
                         FileHead& head, ParmWorkspace& space) {
    NativeParmFile& native = file.native;
    posix::Descriptor directory(fcntl(where.fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!directory.valid()) {
        return system_fault("cannot open its directory");
    }
    if (where.listed_exact) {  // the walk's listing showed the exact name
        (void)note_parm_file_entry(file, parm_file_name);
        file.earlier_new_file = where.listed_new_file;
    } else if (Fault fault = find_parm_file(directory.get(), file)) {
        return fault;
    }
    posix::Descriptor pinned;
    if (Fault fault = posix::follow_to_file(std::move(directory), file.names[0].data(), native,
                                            pinned, space.walk)) {
        return fault;
    }
    // Before anything takes it: another installation of the run may have reached it first, by a
    // link from there or, reached here by a link, in its own directory.
    if (claim) {
        struct stat where_it_is {};
        if (fstat(native.directory.get(), &where_it_is) != 0) {
            return system_fault("cannot open its directory");
        }
        if (!claim_parm_file(file, claim,
                             std::to_string(where_it_is.st_dev) + ":" +
                                 std::to_string(where_it_is.st_ino) + "/" + native.name.data(),
                             space.walk.link_count != 0)) {
            return {};
        }
    }
    native.file.reset(open_pinned(pinned.get(), native, O_RDONLY));
    const int fd = native.file.get();
    Fault fault = fd < 0 ? open_fault() : lock_for_this_run(fd, pinned.get(), native);
    if (!fault) {
        fault = lease_for_this_run(fd, native.leased);
    }
    struct stat opened {};
    if (!fault && fstat(fd, &opened) != 0) {
        fault = system_fault();
    } else if (!fault && (opened.st_dev != native.status.st_dev ||
                          opened.st_ino != native.status.st_ino || !S_ISREG(opened.st_mode))) {
        fault = Fault::said(text::changed_during_run);
    }
    if (fault) {
        return fault;
    }
    native.status = opened;  // locked now: what it is from here on is the other programs' doing
    file.size = static_cast<std::uint64_t>(opened.st_size);
    return read_fully(fd, head, file.head_count);
}

void release_parm_file(ParmFile& file) {
    discard_new_parm_file(file);
    file.native.backup.reset();
    file.native.file.reset();
    file.native.directory.reset();
}

}  // namespace parmconv
