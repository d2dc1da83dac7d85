// The Parm file's backup on a POSIX system, NAME.bak beside the file itself: kept by a second
// hard link to the old file as it is replaced, so that it is that very file (bytes, owner, mode,
// attributes, times); and put back, by the same exchange of names that a conversion makes, only
// while the file at the name is still exactly the backup's conversion. A backup is opened as a
// regular file and never through a link; one that is there already is never overwritten. And
// what a replacement would be refused for, told without writing.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>

#include "parm_file.hpp"
#include "posix_file.hpp"

namespace parmconv {
namespace {

using posix::system_fault;

// The backup's name beside the file: its name + ".bak"; false when it does not fit.
bool backup_name(const NativeParmFile& native, EntryName& name) {
    const std::string_view file(native.name.data());
    if (file.size() + backup_suffix.size() >= NAME_MAX + 1) {
        return false;
    }
    name = {};
    std::copy(backup_suffix.begin(), backup_suffix.end(),
              std::copy(file.begin(), file.end(), name.begin()));
    return true;
}

Fault backup_fault(const EntryName& name, int error) {
    return Fault::system("cannot keep its backup", std::error_code(error, std::system_category()))
        .about(name.data());
}

// Links the very file open as fd under the new name: through /proc, which names the open file
// itself; where /proc is missing (a bare chroot), by the file's name, and the link is checked.
int link_open_file(int fd, const NativeParmFile& native, const char* name) {
    constexpr std::string_view fd_directory = "/proc/self/fd/";
    std::array<char, 32> own{};
    std::copy(fd_directory.begin(), fd_directory.end(), own.begin());
    std::to_chars(own.begin() + fd_directory.size(), own.end() - 1, fd);
    const int directory = native.directory.get();
    if (linkat(AT_FDCWD, own.data(), directory, name, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno != ENOENT || linkat(directory, native.name.data(), directory, name, 0) != 0) {
        return errno;
    }
    if (posix::name_holds(directory, name, native.status)) {
        unlinkat(directory, name, 0);  // someone's file took the name meanwhile
        return ESTALE;
    }
    return 0;
}

}  // namespace

Fault posix::keep_backup(ParmFile& file) {
    EntryName name{};
    if (!backup_name(file.native, name)) {
        return backup_fault(name, ENAMETOOLONG);
    }
    if (const int error = link_open_file(file.native.file.get(), file.native, name.data())) {
        return error == ESTALE ? posix::changed() : backup_fault(name, error);
    }
    file.backup = name;
    return {};
}

void posix::drop_backup(ParmFile& file) {
    const NativeParmFile& native = file.native;
    if (file.backup[0] != '\0' &&
        !name_holds(native.directory.get(), file.backup.data(), native.status)) {
        unlinkat(native.directory.get(), file.backup.data(), 0);
    }
    file.backup = {};
}

Fault check_replaceable(const ParmFile& file) {
    const int directory = file.native.directory.get();
    int flags = 0;
    if (ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
        return Fault::said("cannot be replaced", (flags & FS_IMMUTABLE_FL) != 0
                                                     ? "its directory is immutable"
                                                     : "its directory is append-only");
    }
    if (faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return system_fault("cannot be replaced in its directory");
    }
    EntryName name{};
    struct stat status {};
    if (file.keep_backup && backup_name(file.native, name) &&
        fstatat(directory, name.data(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return backup_fault(name, EEXIST);
    }
    return {};
}

Fault read_parm_backup(ParmFile& file, FileHead& head, std::size_t& count, std::uint64_t& size) {
    NativeParmFile& native = file.native;
    EntryName name{};
    if (!backup_name(native, name)) {  // no backup can have a name that long
        return posix::error_fault(nullptr, std::errc::no_such_file_or_directory);
    }
    file.backup = name;
    const auto fault_of_backup = [&](const char* what) {
        return system_fault(what).about(name.data());
    };
    native.backup.reset(openat(native.directory.get(), name.data(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!native.backup.valid()) {
        return errno == ENOENT ? system_fault(nullptr) : fault_of_backup("cannot open its backup");
    }
    const int fd = native.backup.get();
    if (fstat(fd, &native.backup_status) != 0) {
        return fault_of_backup("cannot open its backup");
    }
    if (!S_ISREG(native.backup_status.st_mode)) {
        return Fault::said("refusing its backup", "not a regular file").about(name.data());
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? Fault::said("in use by another program").about(name.data())
                                    : fault_of_backup("cannot lock its backup");
    }
    native.backup_leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (!native.backup_leased && errno == EAGAIN) {
        return Fault::said("in use by another program").about(name.data());
    }
    size = static_cast<std::uint64_t>(native.backup_status.st_size);
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    if (got < 0) {
        return fault_of_backup("cannot read its backup");
    }
    count = static_cast<std::size_t>(got);  // a regular file gives what it has at once
    return {};
}

Fault restore_parm_backup(ParmFile& file, ParmWorkspace& /*space*/) {
    const NativeParmFile& native = file.native;
    const int directory = native.directory.get();
    const char* backup = file.backup.data();
    const char* name = native.name.data();
    const auto backup_unchanged = [&] {
        if (Fault fault = posix::name_holds(directory, backup, native.backup_status)) {
            return fault;
        }
        return posix::file_unchanged(native.backup.get(), native.backup_status,
                                     native.backup_leased, true);
    };
    if (Fault fault = posix::check_unchanged(native)) {
        return fault;
    }
    if (Fault fault = backup_unchanged()) {
        return fault;
    }
    if (renameat2(directory, backup, directory, name, RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            return system_fault("cannot put its backup back");
        }
        return renameat(directory, backup, directory, name) == 0
                   ? Fault{}
                   : system_fault("cannot put its backup back");
    }
    // The converted file is under the backup's name now: it goes, unless another program opened
    // it for writing meanwhile, and then the names are exchanged back.
    Fault fault = posix::name_holds(directory, backup, native.status);
    if (!fault) {
        fault = posix::file_unchanged(native.file.get(), native.status, native.leased, false);
    }
    if (fault) {
        if (renameat2(directory, backup, directory, name, RENAME_EXCHANGE) == 0) {
            return fault;
        }
        // The backup has the name all the same; the converted file, changed, stays beside it.
        file.left_behind = {Leftover::converted_file, file.backup,
                            std::error_code(errno, std::system_category())};
        return {};
    }
    if (unlinkat(directory, backup, 0) != 0) {
        file.left_behind = {Leftover::converted_file, file.backup,
                            std::error_code(errno, std::system_category())};
    }
    return {};
}

}  // namespace parmconv
