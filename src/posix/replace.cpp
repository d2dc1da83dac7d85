// Replacing the Parm file on a POSIX system: a new file in the directory that holds it, written
// whole, given the old file's metadata and synced, then renamed over it, provided the name still
// holds the file read, unchanged; every call relative to the descriptors pinned when it was read.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

#include "parm_file.hpp"
#include "posix_file.hpp"

namespace parmconv {
namespace {

using posix::changed_during_run;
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

// Random bytes for the new file's name, never waiting: where the kernel's pool is not yet ready
// (early boot, on kernels before 5.4) or getrandom is missing, the clock, the process and the
// attempt stand in. The name only keeps the new file out of sight; O_EXCL keeps it safe.
void random_bytes(std::span<unsigned char> bytes, int attempt) {
    if (getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) ==
        static_cast<ssize_t>(bytes.size())) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_sec) * 1000000007U ^
                          static_cast<std::uint64_t>(now.tv_nsec) ^
                          static_cast<std::uint64_t>(getpid()) << 32U ^
                          static_cast<std::uint64_t>(attempt) << 48U;
    for (unsigned char& byte : bytes) {  // splitmix64's steps
        state += 0x9E3779B97F4A7C15U;
        std::uint64_t z = state;
        z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9U;
        z = (z ^ (z >> 27U)) * 0x94D049BB133111EBU;
        byte = static_cast<unsigned char>(z ^ (z >> 31U));
    }
}

// Creates the new file ".NAME.XXXXXX" in the directory, exclusively, readable by its owner alone,
// with the X's replaced by random characters: no other process can foresee the name, and each
// run makes the same calls in the same order.
int create_new_file(int directory, const EntryName& old_name, EntryName& name) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    static_assert(alphabet.size() == 64);  // six random bits a character, without bias
    const std::string_view old_text(old_name.data());
    const std::string_view kept = old_text.substr(0, name.size() - 10);
    name[0] = '.';
    std::copy(kept.begin(), kept.end(), name.begin() + 1);
    const std::string_view tail = ".XXXXXX";
    std::copy(tail.begin(), tail.end(), name.begin() + 1 + static_cast<long>(kept.size()));
    name.at(1 + kept.size() + tail.size()) = '\0';
    const std::span<char> suffix = std::span(name).subspan(kept.size() + 2, 6);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> random{};
        random_bytes(random, attempt);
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

// Whether the name still holds the file read, and the file is as it was read: leased, no one
// has opened it for writing since; and the run has not been asked to stop.
Fault check_unchanged(const NativeParmFile& native) {
    if (Fault fault = posix::stop_requested()) {
        return fault;
    }
    struct stat named {};
    struct stat now {};
    if (fstatat(native.directory, native.name.data(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(native.file, &now) != 0) {
        return {changed_during_run, {}, nullptr, {}};
    }
    if (native.leased) {
        const int lease = fcntl(native.file, F_GETLEASE);
        if (lease < 0) {
            return system_fault("cannot check its lease");
        }
        if (lease != F_RDLCK) {
            return {changed_during_run, {}, nullptr, {}};
        }
    }
    const struct stat& then = native.status;
    if (named.st_dev != then.st_dev || named.st_ino != then.st_ino || now.st_size != then.st_size ||
        !same_time(now.st_mtim, then.st_mtim) || !same_time(now.st_ctim, then.st_ctim)) {
        return {changed_during_run, {}, nullptr, {}};
    }
    return {};
}

// Writes the parts to the new file, gives it the old one's metadata and syncs it.
Fault fill_new_file(int fd, const NativeParmFile& native, const NewLayoutParts& parts,
                    ParmWorkspace& space) {
    if (Fault fault = posix::carry_inode_flags(native.file, fd)) {
        return fault;
    }
    for (const std::span<const std::byte> part : parts) {
        if (Fault fault = write_fully(fd, part)) {
            return fault;
        }
    }
    if (Fault fault = posix::carry_metadata(native.file, native.status, fd, space.attributes)) {
        return fault;
    }
    if (fsync(fd) != 0) {
        return system_fault("cannot sync the new file");
    }
    return {};
}

}  // namespace

Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts, ParmWorkspace& space) {
    const NativeParmFile& native = file.native;
    if (Fault fault = posix::stop_requested()) {
        return fault;
    }
    EntryName temp{};
    const int fd = create_new_file(native.directory, native.name, temp);
    if (fd < 0) {
        return system_fault("cannot create the new file");
    }
    Fault fault = fill_new_file(fd, native, parts, space);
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
        // A directory that may be written and searched but not read: its file system is synced
        // whole instead, which takes the rename with it.
        const Fault unopened = system_fault(what);
        return syncfs(file.native.file) == 0 ? Fault{} : unopened;
    }
    Fault fault = fsync(fd) != 0 ? system_fault(what) : Fault{};
    close(fd);
    return fault;
}

}  // namespace parmconv
