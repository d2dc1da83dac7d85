// The Parm file's backup on a POSIX system, NAME.bak beside the file itself: kept by a second
// hard link to the old file as it is replaced, so that it is that very file (bytes, owner, mode,
// attributes, times); and put back by the placing step that a conversion takes, only while the
// file at the name is still exactly the backup's conversion. A backup is only what a run could
// have made: a regular file, never a link, of one link, the file's owner's and group's; one that
// is there already is never overwritten. What a stopped run left there, the next one finishes.
// And what a replacement would be refused for, told without writing.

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
#include "texts.hpp"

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
    if (error == EAGAIN || error == EWOULDBLOCK) {  // another program's lease
        return Fault::said(text::in_use).about(name.data());
    }
    return Fault::system("cannot keep its backup", std::error_code(error, std::system_category()))
        .about(name.data());
}

// Whether the name in the directory is a second name of the file read.
bool names_file_read(const NativeParmFile& native, const char* name) {
    return !posix::require_name_holds(native.directory.get(), name, native.status);
}

// Why a file at the backup's name is none that a run could have made, or nullptr.
const char* not_a_backup(const struct stat& backup, const struct stat& file) {
    if (!S_ISREG(backup.st_mode)) {
        return text::not_regular;
    }
    if (backup.st_nlink != 1) {
        return text::other_links;
    }
    if (backup.st_uid != file.st_uid || backup.st_gid != file.st_gid) {
        return text::other_owners;
    }
    return nullptr;
}

// Whether the bytes are the start of the conversion.
bool starts_conversion(std::span<const std::byte> bytes, std::span<const std::byte> conversion) {
    return bytes.size() <= conversion.size() &&
           std::equal(bytes.begin(), bytes.end(), conversion.begin());
}

}  // namespace

int posix::link_open_file(int fd, const NativeParmFile& native, const char* name) {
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
    if (!names_file_read(native, name)) {
        unlinkat(directory, name, 0);  // someone's file took the name meanwhile
        return ESTALE;
    }
    return 0;
}

Fault posix::keep_backup(ParmFile& file) {
    EntryName name{};
    if (!backup_name(file.native, name)) {
        return backup_fault(name, ENAMETOOLONG);
    }
    const int error = link_open_file(file.native.file.get(), file.native, name.data());
    if (error == EEXIST && names_file_read(file.native, name.data())) {
        file.finished_interrupted = true;  // a stopped conversion's, taken as this one's
    } else if (error != 0) {
        return error == ESTALE ? posix::changed() : backup_fault(name, error);
    }
    file.backup = name;
    return {};
}

void posix::drop_backup(ParmFile& file) {
    const NativeParmFile& native = file.native;
    if (file.backup[0] != '\0' && names_file_read(native, file.backup.data()) &&
        unlinkat(native.directory.get(), file.backup.data(), 0) != 0) {
        file.backup_left = std::error_code(errno, std::system_category());
        return;  // named as left behind
    }
    file.backup = {};
}

Fault check_replaceable(ParmFile& file, Replacement replacement) {
    const bool restoring = replacement == Replacement::restore;
    const int directory = file.native.directory.get();
    int flags = 0;
    if (ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
        return Fault::said("cannot be replaced", (flags & FS_IMMUTABLE_FL) != 0
                                                     ? "its directory is immutable"
                                                     : "its directory is append-only");
    }
    if (faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return system_fault(restoring ? text::cannot_put_back : text::cannot_create);
    }
    EntryName name{};
    struct stat status {};
    if (replacement == Replacement::conversion_keeping_backup && backup_name(file.native, name) &&
        fstatat(directory, name.data(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!posix::same_file(status, file.native.status)) {
            return backup_fault(name, EEXIST);
        }
        file.finished_interrupted = true;
    }
    return {};
}

Fault read_parm_backup(ParmFile& file, FileHead& head, std::size_t& count, std::uint64_t& size,
                       BackupFound& found) {
    NativeParmFile& native = file.native;
    found = BackupFound::none;
    EntryName name{};
    if (!backup_name(native, name)) {  // no backup can have a name that long
        return {};
    }
    const auto fault_of_backup = [&](const char* what) {
        return system_fault(what).about(name.data());
    };
    native.backup.reset(openat(native.directory.get(), name.data(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!native.backup.valid() && errno == ENOENT) {
        return {};
    }
    file.backup = name;
    if (!native.backup.valid()) {
        if (errno == EWOULDBLOCK) {  // another program's lease, which the open never waits on
            return Fault::said(text::in_use).about(name.data());
        }
        return errno == ELOOP
                   ? Fault::said(text::refusing_backup, "a symbolic link").about(name.data())
                   : fault_of_backup(text::cannot_open_backup);
    }
    const int fd = native.backup.get();
    if (fstat(fd, &native.backup_status) != 0) {
        return fault_of_backup(text::cannot_open_backup);
    }
    if (posix::same_file(native.backup_status, native.status)) {
        found = BackupFound::file_itself;
        return {};
    }
    if (const char* why = not_a_backup(native.backup_status, native.status)) {
        return Fault::said(text::refusing_backup, why).about(name.data());
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? Fault::said(text::in_use).about(name.data())
                                    : fault_of_backup("cannot lock its backup");
    }
    native.backup_leased = posix::take_read_lease(fd);
    if (!native.backup_leased && errno == EAGAIN) {
        return Fault::said(text::in_use).about(name.data());
    }
    size = static_cast<std::uint64_t>(native.backup_status.st_size);
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    if (got < 0) {
        return fault_of_backup("cannot read its backup");
    }
    count = static_cast<std::size_t>(got);  // a regular file gives what it has at once
    found = BackupFound::backup;
    return {};
}

Fault restore_parm_backup(ParmFile& file, ParmWorkspace& /*space*/) {
    NativeParmFile& native = file.native;
    bool replaced = false;
    return posix::place_at_name(
        file, {file.backup, native.backup.get(), native.backup_status, native.backup_leased},
        Replacement::restore, replaced);
}

Fault remove_parm_backup(ParmFile& file) {
    NativeParmFile& native = file.native;
    const int directory = native.directory.get();
    if (Fault fault = posix::require_as_read(native)) {
        return fault;
    }
    if (Fault fault =
            posix::require_name_holds(directory, file.backup.data(), native.backup_status)) {
        return fault;
    }
    if (!posix::same_file(native.backup_status, native.status)) {
        if (Fault fault = posix::require_unchanged(native.backup.get(), native.backup_status,
                                                   native.backup_leased, true)) {
            return fault;
        }
    }
    if (unlinkat(directory, file.backup.data(), 0) != 0) {
        return system_fault("cannot remove its backup").about(file.backup.data());
    }
    return {};
}

bool settle_earlier_new_file(ParmFile& file, std::span<const std::byte> conversion, bool remove) {
    const NativeParmFile& native = file.native;
    const int directory = native.directory.get();
    const char* name = file.earlier_new_file.data();
    const posix::Descriptor fd(
        openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat left {};
    if (!fd.valid() || fstat(fd.get(), &left) != 0 || !S_ISREG(left.st_mode)) {
        return false;
    }
    EntryName backup{};
    struct stat kept {};
    bool redundant = posix::same_file(left, native.status) ||
                     (backup_name(native, backup) &&
                      fstatat(directory, backup.data(), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
                      posix::same_file(left, kept) && S_ISREG(kept.st_mode));
    if (!redundant && left.st_nlink == 1 &&
        (left.st_uid == native.status.st_uid || left.st_uid == geteuid()) &&
        static_cast<std::uint64_t>(left.st_size) <= conversion.size() && !conversion.empty()) {
        std::array<std::byte, new_layout_size> bytes{};
        const ssize_t got = pread(fd.get(), bytes.data(), bytes.size(), 0);
        redundant =
            got == left.st_size &&
            starts_conversion(std::span(bytes).first(static_cast<std::size_t>(got)), conversion);
    }
    if (!redundant || !remove) {
        return redundant;
    }
    if (!posix::require_name_holds(directory, name, left) && unlinkat(directory, name, 0) == 0) {
        file.earlier_new_file = {};
        return true;
    }
    return false;
}

}  // namespace parmconv
