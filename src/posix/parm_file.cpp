// The Parm file on a POSIX system: found from a pinned working directory, opened as the regular
// file it was seen to be, locked, read, and replaced by a new file renamed over it in the
// directory that holds it, all through descriptors. No path is ever built from names.

#include "parm_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <span>
#include <string_view>

#include "posix_file.hpp"

namespace parmconv {
namespace {

using posix::changed_during_run;
using posix::error_fault;
using posix::system_fault;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Collects the directory's entries that match the Parm file's name ignoring letter case.
Fault scan_for_name(int directory, ParmFile& file) {
    const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        const Fault fault = system_fault();
        if (fd >= 0) {
            close(fd);
        }
        return fault;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (equal_ignoring_ascii_case(name, parm_file_name)) {
            if (file.name_count < file.names.size()) {
                std::copy(name.begin(), name.end(), file.names.at(file.name_count).begin());
            }
            ++file.name_count;
        }
    }
    const Fault fault = errno != 0 ? system_fault() : Fault{};
    closedir(dir);
    if (fault) {
        return fault;
    }
    if (file.name_count == 0) {
        return error_fault(nullptr, std::errc::no_such_file_or_directory);
    }
    if (file.name_count > 1) {
        return {"more than one file matches its name ignoring letter case", {}, nullptr, {}};
    }
    return {};
}

// Picks the entry that is the Parm file: the exact name, else the one case variant.
Fault find_parm_file(int directory, ParmFile& file) {
    std::copy(parm_file_name.begin(), parm_file_name.end(), file.names[0].begin());
    file.name_count = 1;
    struct stat entry {};
    if (fstatat(directory, parm_file_name.data(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        return {};
    }
    if (errno != ENOENT) {
        return system_fault();
    }
    file.names[0] = {};
    file.name_count = 0;
    return scan_for_name(directory, file);
}

// Opens the pinned file for update. Through /proc the open reaches the very file pinned; where
// /proc is missing (a bare chroot), the name is opened again without following or blocking, and
// the file's identity compared by the caller.
int open_pinned(int pinned, const NativeParmFile& native) {
    std::array<char, 32> own{};
    std::snprintf(own.data(), own.size(), "/proc/self/fd/%d", pinned);
    const int fd = open(own.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    return openat(native.directory, native.name.data(),
                  O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Takes the file for this run alone, without waiting: an exclusive flock, and a record lock
// over the whole file on the open file description, so that a holder of either kind of lock,
// shared or exclusive, on any part of the file, is seen.
Fault lock_for_this_run(int fd) {
    const Fault in_use{"in use by another program", {}, nullptr, {}};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? in_use : system_fault("cannot lock it");
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // from the start, l_len 0: to the end, however far it grows
    if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        return errno == EAGAIN || errno == EACCES ? in_use : system_fault("cannot lock it");
    }
    return {};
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

// Creates the new file ".NAME.XXXXXX" in the directory, exclusively, readable by its owner alone,
// with the X's replaced by random characters: no other process can foresee the name, and each
// run makes the same calls in the same order.
int create_new_file(int directory, const EntryName& old_name, EntryName& name) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    static_assert(alphabet.size() == 64);  // six random bits a character, without bias
    const int length = std::snprintf(name.data(), name.size(), ".%.*s.XXXXXX",
                                     static_cast<int>(name.size() - 10), old_name.data());
    const std::span<char> suffix = std::span(name).subspan(static_cast<std::size_t>(length) - 6, 6);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
            return -1;
        }
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            suffix[i] = alphabet[random.at(i) % alphabet.size()];
        }
        const int fd = openat(directory, name.data(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;  // with errno EEXIST
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the name still holds the file read, and the file is as it was read.
Fault check_unchanged(const NativeParmFile& native) {
    struct stat named {};
    struct stat now {};
    if (fstatat(native.directory, native.name.data(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(native.file, &now) != 0) {
        return {changed_during_run, {}, nullptr, {}};
    }
    const struct stat& then = native.status;
    if (named.st_dev != then.st_dev || named.st_ino != then.st_ino || now.st_size != then.st_size ||
        !same_time(now.st_mtim, then.st_mtim) || !same_time(now.st_ctim, then.st_ctim)) {
        return {changed_during_run, {}, nullptr, {}};
    }
    return {};
}

// Writes the parts to the new file, gives it the old one's metadata and syncs it.
Fault fill_new_file(int fd, const NativeParmFile& native, const NewLayoutParts& parts) {
    for (const std::span<const std::byte> part : parts) {
        if (Fault fault = write_fully(fd, part)) {
            return fault;
        }
    }
    if (Fault fault = posix::carry_metadata(native.file, native.status, fd)) {
        return fault;
    }
    if (fsync(fd) != 0) {
        return system_fault("cannot sync the new file");
    }
    return {};
}

}  // namespace

Fault guard_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // A descriptor of the root opened as a path only: every read and write on it fails, and
        // it needs no device that a bare chroot might lack.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/", O_PATH | O_DIRECTORY) != fd) {
            return system_fault("cannot occupy a closed standard stream");
        }
    }
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        return system_fault("cannot ignore SIGPIPE and SIGXFSZ");
    }
    return {};
}

Fault read_old_parm_file(ParmFile& file, FileHead& head) {
    NativeParmFile& native = file.native;
    const int directory = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return system_fault("cannot open the current directory");
    }
    if (Fault fault = find_parm_file(directory, file)) {
        close(directory);
        return fault;
    }
    int pinned = -1;
    if (Fault fault = posix::follow_to_file(directory, file.names[0].data(), native, pinned)) {
        return fault;
    }
    native.file = open_pinned(pinned, native);
    Fault fault = native.file < 0 ? system_fault() : lock_for_this_run(native.file);
    struct stat opened {};
    if (!fault && fstat(native.file, &opened) != 0) {
        fault = system_fault();
    } else if (!fault && (opened.st_dev != native.status.st_dev ||
                          opened.st_ino != native.status.st_ino || !S_ISREG(opened.st_mode))) {
        fault = {changed_during_run, {}, nullptr, {}};
    }
    close(pinned);
    if (fault) {
        return fault;
    }
    native.status = opened;  // locked now: what it is from here on is the other programs' doing
    file.size = static_cast<std::uint64_t>(opened.st_size);
    return read_fully(native.file, head, file.head_count);
}

Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts) {
    const NativeParmFile& native = file.native;
    EntryName temp{};
    const int fd = create_new_file(native.directory, native.name, temp);
    if (fd < 0) {
        return system_fault("cannot create the new file");
    }
    Fault fault = fill_new_file(fd, native, parts);
    if (close(fd) != 0 && !fault) {
        fault = system_fault("cannot close the new file");
    }
    if (!fault) {
        fault = check_unchanged(native);
    }
    if (!fault &&
        renameat(native.directory, temp.data(), native.directory, native.name.data()) != 0) {
        fault = system_fault("cannot rename the new file over it");
    }
    if (fault && unlinkat(native.directory, temp.data(), 0) != 0) {
        file.left_behind = temp;
        file.left_behind_code = std::error_code(errno, std::system_category());
    }
    return fault;
}

Fault sync_parm_directory(const ParmFile& file) {
    const char* what = "cannot sync its directory";
    const int fd = openat(file.native.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return system_fault(what);
    }
    Fault fault = fsync(fd) != 0 ? system_fault(what) : Fault{};
    close(fd);
    return fault;
}

void release_parm_file(ParmFile& file) {
    for (int* fd : {&file.native.file, &file.native.directory}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

}  // namespace parmconv
