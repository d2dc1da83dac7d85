#include "parm_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace parmconv {
namespace {

// The reason errno gives for the call that just failed.
Fault system_fault(const char* what = nullptr) {
    return {what, std::error_code(errno, std::system_category())};
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Collects the directory's entries that match the Parm file's name ignoring letter case.
Fault scan_for_name(ParmFile& file) {
    DIR* dir = opendir(".");
    if (dir == nullptr) {
        return system_fault();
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
        return {nullptr, std::make_error_code(std::errc::no_such_file_or_directory)};
    }
    if (file.name_count > 1) {
        return {"more than one file matches its name ignoring letter case", {}};
    }
    return {};
}

// Picks the entry that is the Parm file and tells whether it is a symbolic link.
Fault find_parm_file(ParmFile& file, bool& is_link) {
    std::copy(parm_file_name.begin(), parm_file_name.end(), file.names[0].begin());
    file.name_count = 1;
    struct stat entry {};
    if (lstat(parm_file_name.data(), &entry) != 0) {
        if (errno != ENOENT) {
            return system_fault();
        }
        file.name_count = 0;
        if (Fault fault = scan_for_name(file)) {
            return fault;
        }
        if (lstat(file.names[0].data(), &entry) != 0) {
            return system_fault();
        }
    }
    is_link = S_ISLNK(entry.st_mode);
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

// Writes the whole buffer, going on after short writes and interruptions.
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

// Reads the parts in file order until the file ends.
Fault read_parts(int fd, const OldLayoutParts& parts) {
    for (const std::span<std::byte> part : parts) {
        std::size_t count = 0;
        if (Fault fault = read_fully(fd, part, count)) {
            return fault;
        }
        if (count < part.size()) {
            break;
        }
    }
    return {};
}

// Where the file's content lives: the name itself, or the final target of a link, so that the
// link stays and its target is replaced.
Fault resolve_path(ParmFile& file, bool is_link) {
    if (!is_link) {
        std::copy(file.names[0].begin(), file.names[0].end(), file.path.begin());
        return {};
    }
    if (realpath(file.names[0].data(), file.path.data()) == nullptr) {
        return system_fault("cannot resolve the link");
    }
    return {};
}

// The directory part of a path, with its slash: empty for a bare name, "/" for the root.
std::string_view directory_prefix(const char* path) {
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : whole.substr(0, slash + 1);
}

// Writes the parts to a new file and syncs it; the file is still private to its owner.
Fault fill_new_file(int fd, const ParmFile& file, const NewLayoutParts& parts) {
    for (const std::span<const std::byte> part : parts) {
        if (Fault fault = write_fully(fd, part)) {
            return fault;
        }
    }
    // Owner and group as far as the process may set them; an unprivileged user keeps the file
    // as its own, as any other file it writes.
    if (fchown(fd, file.status.st_uid, file.status.st_gid) != 0) {
        (void)fchown(fd, static_cast<uid_t>(-1), file.status.st_gid);
    }
    if (fchmod(fd, file.status.st_mode & 07777) != 0) {
        return system_fault("cannot set the new file's permissions");
    }
    if (fsync(fd) != 0) {
        return system_fault("cannot sync the new file");
    }
    return {};
}

// Creates the new file exclusively, readable by its owner alone, with the X's that end its name
// replaced by random characters: no other process can foresee the name, and each run makes the
// same calls in the same order.
int create_new_file(std::span<char> name) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    static_assert(alphabet.size() == 64);  // six random bits a character, without bias
    const std::span<char> suffix = name.last(6);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
            return -1;
        }
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            suffix[i] = alphabet[random.at(i) % alphabet.size()];
        }
        const int fd = open(name.data(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;  // with errno EEXIST
}

}  // namespace

bool guard_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // Opened the other way round, so that any use of the stream fails.
            const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
            if (null_fd != fd) {
                return false;
            }
        }
    }
    return signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

Fault read_old_parm_file(ParmFile& file, const OldLayoutParts& parts) {
    bool is_link = false;
    if (Fault fault = find_parm_file(file, is_link)) {
        return fault;
    }
    // Non-blocking, so that a FIFO or a device is refused rather than waited on.
    const int fd = open(file.names[0].data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return system_fault();
    }
    Fault fault;
    if (fstat(fd, &file.status) != 0) {
        fault = system_fault();
    } else if (!S_ISREG(file.status.st_mode)) {
        fault = {"not a regular file", {}};
    } else if (file.status.st_size == static_cast<off_t>(new_layout_size)) {
        file.new_layout = true;
    } else {
        fault = read_parts(fd, parts);
    }
    close(fd);  // nothing was written through it, so nothing can be lost
    if (!fault && !file.new_layout) {
        fault = resolve_path(file, is_link);
    }
    return fault;
}

Fault write_new_parm_file(const ParmFile& file, const NewLayoutParts& parts) {
    // The new file is made beside the old one, as ".NAME.XXXXXX", so that the rename replaces it
    // in one step.
    const std::string_view prefix = directory_prefix(file.path.data());
    const std::string_view base = std::string_view(file.path.data()).substr(prefix.size());
    std::array<char, PATH_MAX + 16> temp{};
    const int length = std::snprintf(temp.data(), temp.size(), "%.*s.%s.XXXXXX",
                                     static_cast<int>(prefix.size()), prefix.data(), base.data());
    if (length < 0 || static_cast<std::size_t>(length) >= temp.size()) {
        return {"cannot create the new file", std::make_error_code(std::errc::filename_too_long)};
    }

    const int fd = create_new_file(std::span(temp).first(static_cast<std::size_t>(length)));
    if (fd < 0) {
        return system_fault("cannot create the new file");
    }
    Fault fault = fill_new_file(fd, file, parts);
    if (close(fd) != 0 && !fault) {
        fault = system_fault("cannot close the new file");
    }
    if (!fault && rename(temp.data(), file.path.data()) != 0) {
        fault = system_fault("cannot rename the new file over it");
    }
    if (fault) {
        unlink(temp.data());
    }
    return fault;
}

Fault sync_parm_directory(const ParmFile& file) {
    const char* what = "cannot sync its directory";
    const std::string_view prefix = directory_prefix(file.path.data());
    std::array<char, PATH_MAX> directory{'.'};
    if (!prefix.empty()) {
        std::copy(prefix.begin(), prefix.end(), directory.begin());
    }
    const int fd = open(directory.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return system_fault(what);
    }
    Fault fault = fsync(fd) != 0 ? system_fault(what) : Fault{};
    close(fd);
    return fault;
}

}  // namespace parmconv
