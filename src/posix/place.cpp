// Putting a file at the Parm file's name on a POSIX system, the one step that a conversion (its
// new file) and a restore (the backup) share: the two names exchanged, so that the file that had
// the name stays reachable until it is known that no other program opened it for writing
// meanwhile, and the names exchanged back if one did; and the checks, before and after, that
// every name holds the file it was seen to hold.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "parm_file.hpp"
#include "posix_file.hpp"
#include "process.hpp"
#include "texts.hpp"

namespace parmconv {
namespace {

using posix::system_fault;

std::error_code last_error() {
    return {errno, std::system_category()};
}

// After the exchange: whether the name holds the incoming file, and the incoming one's name the
// file read, no other program having opened it for writing, or written it, since it was read.
// (Its change time is the exchange's.)
Fault require_exchanged(const NativeParmFile& native, const posix::Incoming& incoming,
                        bool& name_holds_incoming) {
    const int directory = native.directory.get();
    name_holds_incoming =
        !posix::require_name_holds(directory, native.name.data(), incoming.status);
    if (!name_holds_incoming) {
        return posix::changed();
    }
    if (Fault fault = posix::require_name_holds(directory, incoming.name.data(), native.status)) {
        return fault;
    }
    return posix::require_unchanged(native.file.get(), native.status, native.leased, false);
}

// Where the system has no exchange of names (kernels before 3.15, some file systems): the file
// read gets a second name first, then the incoming file is renamed over the name; a program that
// opened the file read for writing meanwhile broke its lease, and the file read, with what that
// program wrote, is kept under its second name. The rename's last moment stays unguarded where
// there is no lease.
Fault rename_over(ParmFile& file, const posix::Incoming& incoming, bool restoring, bool& replaced) {
    NativeParmFile& native = file.native;
    const int directory = native.directory.get();
    EntryName second{};
    const bool kept = posix::link_second_name(native, second) == 0;
    if (renameat(directory, incoming.name.data(), directory, native.name.data()) != 0) {
        const Fault fault = system_fault(restoring ? text::cannot_put_back : text::cannot_rename);
        if (kept) {
            unlinkat(directory, second.data(), 0);
        }
        return fault;
    }
    replaced = true;
    if (!kept) {
        return {};
    }
    Fault fault = posix::require_unchanged(native.file.get(), native.status, native.leased, false);
    if (fault) {
        file.left_behind = {
            restoring ? LeftBehind::changed_converted_file : LeftBehind::changed_old_file,
            second,
            {}};
    } else if (unlinkat(directory, second.data(), 0) != 0) {
        file.left_behind = {restoring ? LeftBehind::converted_file : LeftBehind::old_file, second,
                            last_error()};
    }
    return fault;
}

// After the exchange: the file read goes where all holds; otherwise the names are exchanged
// back, so that another program's write reaches the file read at the name, and a name that did
// not hold the incoming file gets back what it held; but not where a program has opened the
// incoming file by the name meanwhile, as its write would then be lost: the file read is kept
// under the incoming one's name.
Fault settle_exchange(ParmFile& file, const posix::Incoming& incoming, bool restoring,
                      bool& replaced) {
    const NativeParmFile& native = file.native;
    const int directory = native.directory.get();
    bool name_holds_incoming = false;
    const Fault fault = require_exchanged(native, incoming, name_holds_incoming);
    if (fault && (!name_holds_incoming || !posix::require_lease(incoming.fd, incoming.leased)) &&
        renameat2(directory, incoming.name.data(), directory, native.name.data(),
                  RENAME_EXCHANGE) == 0) {
        replaced = false;
    } else if (fault) {
        file.left_behind = {
            restoring ? LeftBehind::changed_converted_file : LeftBehind::changed_old_file,
            incoming.name,
            {}};
    } else if (unlinkat(directory, incoming.name.data(), 0) != 0) {
        file.left_behind = {restoring ? LeftBehind::converted_file : LeftBehind::old_file,
                            incoming.name, last_error()};
    }
    return fault;
}

}  // namespace

Fault posix::place_at_name(ParmFile& file, const Incoming& incoming, Replacement replacement,
                           bool& replaced) {
    const bool restoring = replacement == Replacement::restore;
    NativeParmFile& native = file.native;
    const int directory = native.directory.get();
    const char* name = native.name.data();
    replaced = false;
    if (Fault fault = require_as_read(native)) {
        return fault;
    }
    if (Fault fault = require_name_holds(directory, incoming.name.data(), incoming.status)) {
        return fault;
    }
    if (Fault fault = require_unchanged(incoming.fd, incoming.status, incoming.leased, true)) {
        return fault;
    }
    // The backup is made once nothing but the exchange is left to do: the link changes the old
    // file's change time, which the checks above compare.
    if (replacement == Replacement::conversion_keeping_backup) {
        if (Fault fault = keep_backup(file)) {
            return fault;
        }
    }
    Fault fault;
    if (renameat2(directory, incoming.name.data(), directory, name, RENAME_EXCHANGE) == 0) {
        replaced = true;
        fault = settle_exchange(file, incoming, restoring, replaced);
    } else if (errno == EINVAL || errno == ENOSYS) {
        fault = rename_over(file, incoming, restoring, replaced);
    } else {
        fault = system_fault(restoring ? text::cannot_put_back : text::cannot_rename);
    }
    if (!replaced && !restoring) {
        drop_backup(file);
    }
    return fault;
}

namespace posix {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Fault changed() {
    return Fault::said(text::changed_during_run);
}

bool take_read_lease(int fd) {
    // Where this fails, the breaking is told by SIGIO, which is ignored: the other program then
    // waits for the run to let the file go, as it does where nothing answers.
    if (const int signal = lease_break_signal(); signal != 0) {
        (void)fcntl(fd, F_SETSIG, signal);
    }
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

Fault require_lease(int fd, bool leased) {
    if (!leased) {
        return {};
    }
    const int lease = fcntl(fd, F_GETLEASE);
    if (lease < 0) {
        return system_fault("cannot check its lease");
    }
    return lease == F_RDLCK ? Fault{} : changed();
}

Fault require_unchanged(int fd, const struct stat& then, bool leased, bool with_change_time) {
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return changed();
    }
    if (Fault fault = require_lease(fd, leased)) {
        return fault;
    }
    if (now.st_size != then.st_size || !same_time(now.st_mtim, then.st_mtim) ||
        (with_change_time && !same_time(now.st_ctim, then.st_ctim))) {
        return changed();
    }
    return {};
}

Fault require_name_holds(int directory, const char* name, const struct stat& file) {
    struct stat named {};
    return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, file)
               ? Fault{}
               : changed();
}

Fault require_as_read(const NativeParmFile& native) {
    if (Fault fault = stop_requested()) {
        return fault;
    }
    if (Fault fault =
            require_name_holds(native.directory.get(), native.name.data(), native.status)) {
        return fault;
    }
    return require_unchanged(native.file.get(), native.status, native.leased, true);
}

}  // namespace posix
}  // namespace parmconv
