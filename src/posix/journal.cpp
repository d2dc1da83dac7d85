#include "journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix_file.hpp"

namespace parmconv {

Fault open_journal(const char* path, Journal& journal) {
    // Not blocking: a FIFO planted under the name is refused at once, never waited on.
    posix::Descriptor fd(
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
             S_IRUSR | S_IWUSR));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        return errno == ELOOP ? Fault::said(nullptr, "a symbolic link, never followed")
                              : posix::system_fault();
    }
    if (!S_ISREG(status.st_mode)) {
        return Fault::said(nullptr, "not a regular file");
    }
    if (status.st_nlink != 1) {
        return Fault::said(nullptr, "a file with other names (hard links)");
    }
    if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Fault::said(nullptr, "another user's, or others may write it");
    }
    // One run at a time appends to a journal: the lock lasts as long as the descriptor.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
        return errno == EAGAIN || errno == EACCES ? Fault::said(nullptr, "in use by another run")
                                                  : posix::system_fault();
    }
    journal.fd = std::move(fd);
    return {};
}

Fault append_to_journal(const Journal& journal, std::string_view line) {
    while (!line.empty()) {
        const ssize_t written = write(journal.fd.get(), line.data(), line.size());
        if (written == 0) {  // no progress, and no reason given: never tried for ever
            return posix::error_fault(nullptr, std::errc::io_error);
        }
        if (written < 0 && errno != EINTR) {
            return posix::system_fault();
        }
        line.remove_prefix(written < 0 ? 0 : static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace parmconv
