// Replacing the Parm file on a POSIX system: a new file in the directory that holds it, written
// whole, given the old file's metadata, synced (alone, or with its file system in a batch) and
// leased, then put at the name by the placing step (place.cpp); every call relative to the
// descriptors pinned when it was read.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <span>
#include <string_view>
#include <tuple>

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

// Writes the parts whole, in one call where the file takes them all at once, going on after short
// writes and interruptions; a write that makes no progress is an error.
Fault write_fully(int fd, const NewLayoutParts& parts) {
    std::array<iovec, std::tuple_size_v<NewLayoutParts>> vectors{};
    std::size_t left = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): writev(2) only reads them
        vectors.at(k) = {const_cast<std::byte*>(parts.at(k).data()), parts.at(k).size()};
        left += parts.at(k).size();
    }
    std::span<iovec> unwritten(vectors);
    while (left > 0) {
        const ssize_t put = writev(fd, unwritten.data(), static_cast<int>(unwritten.size()));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = EIO;  // no progress, which a regular file never makes
            }
            return system_fault("cannot write the new file");
        }
        auto done = static_cast<std::size_t>(put);
        left -= done;
        while (unwritten.size() > 1 && done >= unwritten.front().iov_len) {  // past parts written
            done -= unwritten.front().iov_len;
            unwritten = unwritten.subspan(1);
        }
        iovec& part = unwritten.front();  // and into the one written in part
        part.iov_base =
            std::span(static_cast<std::byte*>(part.iov_base), part.iov_len).subspan(done).data();
        part.iov_len -= done;
    }
    return {};
}

// Opens the complete new file again, for reading alone, and leases it, which tells of any
// program that opens it for writing by the Parm file's name once it has that name. The kernel
// leases a file only while no one has it open for writing, the run's own descriptor included,
// which is closed by now; a file system without leases does without.
Fault lease_new_file(NativeParmFile& native) {
    native.new_file.reset(openat(native.directory.get(), native.new_name.data(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!native.new_file.valid()) {  // gone, swapped for a link, leased by another program, or
                                     // the system refused
        return errno == ENOENT || errno == ELOOP || errno == EWOULDBLOCK
                   ? changed()
                   : system_fault("cannot open the new file again");
    }
    struct stat opened {};
    if (fstat(native.new_file.get(), &opened) != 0 || !same_file(opened, native.new_status)) {
        return changed();
    }
    native.new_leased = posix::take_read_lease(native.new_file.get());
    if (native.new_leased || errno == EINVAL || errno == EACCES || errno == ENOSYS ||
        errno == ENOTSUP) {
        return {};
    }
    return errno == EAGAIN ? changed() : system_fault("cannot lease the new file");
}

// Writes the parts to the new file, gives it the old one's metadata, and syncs it where asked;
// what the new file is, in status.
Fault fill_new_file(int fd, const NativeParmFile& native, const NewLayoutParts& parts, bool sync,
                    ParmWorkspace& space, struct stat& status) {
    if (Fault fault = posix::carry_inode_flags(native.file.get(), fd)) {
        return fault;
    }
    if (Fault fault = write_fully(fd, parts)) {
        return fault;
    }
    if (Fault fault =
            posix::carry_metadata(native.file.get(), native.status, fd, space.attributes, status)) {
        return fault;
    }
    if (sync && fsync(fd) != 0) {
        return system_fault("cannot sync the new file");
    }
    return {};
}

// Makes the new file, complete and leased; its name is in the native part even when this fails.
Fault make_new_file(NativeParmFile& native, const NewLayoutParts& parts, bool sync,
                    ParmWorkspace& space) {
    posix::Descriptor fd(
        posix::create_new_file(native.directory.get(), native.name, native.new_name));
    if (!fd.valid()) {
        native.new_name = {};
        return system_fault(text::cannot_create);
    }
    Fault fault = fill_new_file(fd.get(), native, parts, sync, space, native.new_status);
    if (close(fd.release()) != 0 && !fault) {
        fault = system_fault("cannot close the new file");
    }
    return fault ? fault : lease_new_file(native);
}

}  // namespace

Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts, bool sync,
                          ParmWorkspace& space) {
    if (Fault fault = stop_requested()) {
        return fault;
    }
    Fault fault = make_new_file(file.native, parts, sync, space);
    if (fault) {
        discard_new_parm_file(file);
    }
    return fault;
}

Fault place_new_parm_file(ParmFile& file, bool keep_backup, ParmWorkspace& /*space*/) {
    NativeParmFile& native = file.native;
    bool replaced = false;
    const Fault fault = posix::place_at_name(
        file, {native.new_name, native.new_file.get(), native.new_status, native.new_leased},
        keep_backup ? Replacement::conversion_keeping_backup : Replacement::conversion, replaced);
    if (fault && !replaced) {
        discard_new_parm_file(file);
    }
    native.new_name = {};  // at the name now, or kept beside it as left_behind tells
    native.new_file.reset();
    return fault;
}

void discard_new_parm_file(ParmFile& file) {
    NativeParmFile& native = file.native;
    native.new_file.reset();
    if (native.new_name[0] != '\0' &&
        unlinkat(native.directory.get(), native.new_name.data(), 0) != 0) {
        file.left_behind = {LeftBehind::new_file, native.new_name,
                            std::error_code(errno, std::system_category())};
    }
    native.new_name = {};
}

bool file_system_syncs_report_errors() {
    // Since Linux 5.8, syncfs reports the errors of writing back the file system's data since the
    // descriptor given was opened; before, it reported none.
    static const bool reports = [] {
        utsname system{};
        if (uname(&system) != 0) {
            return false;
        }
        const std::string_view release(std::data(system.release));
        const std::size_t dot = release.find('.');
        unsigned major = 0;
        unsigned minor = 0;
        if (dot == std::string_view::npos ||
            std::from_chars(release.begin(), release.begin() + dot, major).ec != std::errc{} ||
            std::from_chars(release.begin() + dot + 1, release.end(), minor).ec != std::errc{}) {
            return false;
        }
        return major > 5 || (major == 5 && minor >= 8);
    }();
    return reports;
}

bool same_file_system(const ParmFile& a, const ParmFile& b) {
    return a.native.status.st_dev == b.native.status.st_dev;
}

Fault sync_file_system(const ParmFile& file) {
    // By the file read, open since before its new file was written (the directory is pinned as
    // a path alone, which no sync takes).
    return syncfs(file.native.file.get()) == 0 ? Fault{}
                                               : system_fault("cannot sync its file system");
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
