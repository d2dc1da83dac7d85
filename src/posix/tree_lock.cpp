// Locking a tree on a POSIX system: a lock file named by the directory's identity, in a
// directory that only the running user may write (/run/parmconv for root, made mode 0700; for
// anyone else one in the user's runtime directory, or else parmconv-UID under $TMPDIR or /tmp,
// which is passed over if another user made it first), locked for
// writing by an open file description lock, and holding the run's process id. No other user can
// take such a lock first, nor hold one long; a lock goes with its run, however the run ends. A
// run's walk enters no directory that another run holds, and a run is refused a tree inside one
// that another run holds.

#include "tree_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "posix_file.hpp"
#include "process.hpp"
#include "texts.hpp"

namespace parmconv {
namespace {

using posix::Descriptor;
using posix::system_fault;

constexpr const char* held_by_process = "another run of parmconv-all is converting it, as process";

// Opens (making it where it is missing) a directory that only this user may write: owned by the
// user, written by no one else, and not a link.
Descriptor open_private_directory(int parent, const char* name) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        return {};
    }
    Descriptor fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        return {};
    }
    if (status.st_uid != geteuid() || (status.st_mode & 0022) != 0) {
        errno = EPERM;
        return {};
    }
    return fd;
}

// Removes the lock files that runs killed before they could let go left: each one that no run
// holds is taken, its name removed, and let go, as a run lets its own go; a run that opened one
// meanwhile finds the lock it takes on no name, and makes the file anew.
void remove_stale_locks(int place) {
    Descriptor listed(openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = listed.valid() ? fdopendir(listed.get()) : nullptr;
    if (listing == nullptr) {
        return;
    }
    (void)listed.release();  // the listing's now
    while (const dirent* entry = readdir(listing)) {
        const char* name = static_cast<const char*>(entry->d_name);
        const Descriptor fd(openat(place, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fd.valid() && fcntl(fd.get(), F_OFD_SETLK, &whole) == 0) {
            unlinkat(place, name, 0);
        }
    }
    closedir(listing);
}

// The place of this user's locks, found once: why not, where there is none. As the process ends,
// having let its own go, it removes those that killed runs left.
struct LockPlace {
    LockPlace() = default;
    LockPlace(LockPlace&&) noexcept = default;
    LockPlace& operator=(LockPlace&&) = delete;
    LockPlace(const LockPlace&) = delete;
    LockPlace& operator=(const LockPlace&) = delete;
    ~LockPlace() {
        if (fd.valid()) {
            remove_stale_locks(fd.get());
        }
    }

    Descriptor fd;
    Fault fault;
};

LockPlace find_lock_place() {
    LockPlace place;
    const uid_t user = geteuid();
    const std::string runtime = "/run/user/" + std::to_string(user);
    const Descriptor parent(
        open(user == 0 ? "/run" : runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (parent.valid() && fstat(parent.get(), &status) == 0 && status.st_uid == user) {
        place.fd = open_private_directory(parent.get(), "parmconv");
    } else if (user != 0) {
        const std::string own = "parmconv-" + std::to_string(user);
        const char* given = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): at start
        const std::string_view temporary = given != nullptr ? given : "";
        const std::string directory(temporary.starts_with('/') ? temporary : "/tmp");
        const Descriptor tmp(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (tmp.valid()) {
            place.fd = open_private_directory(tmp.get(), own.c_str());
        }
    }
    if (!place.fd.valid()) {
        place.fault = system_fault(
            "cannot keep runs apart: no directory of the user's own for "
            "the locks");
    }
    return place;
}

const LockPlace& lock_place() {
    static const LockPlace place = find_lock_place();
    return place;
}

std::string hexadecimal(std::uint64_t number) {
    std::array<char, 16> digits{};
    const auto written = std::to_chars(digits.begin(), digits.end(), number, 16);
    return {digits.begin(), written.ptr};
}

// The lock file's name: the directory's device and inode, in hexadecimal.
std::string lock_name(const FileId& id) {
    return hexadecimal(id.device) + "-" + hexadecimal(id.inode);
}

// The whole file, for a lock.
struct flock whole_file(short type) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return whole;
}

// A lock is looked at again a few times, for some 15 ms, before it is taken for another run's:
// a run that removes stale lock files as it ends holds each for a moment (remove_stale_locks).
constexpr int lock_looks = 4;

void pause_for_a_look(int attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
}

// Whether another run holds the lock of the directory, with its process id (as it wrote it).
bool held(int place, const FileId& id, long& holder) {
    const Descriptor fd(
        openat(place, lock_name(id).data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    for (int attempt = 0;; ++attempt) {
        struct flock probe = whole_file(F_RDLCK);
        if (!fd.valid() || fcntl(fd.get(), F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) {
            return false;
        }
        if (attempt == lock_looks) {
            break;
        }
        pause_for_a_look(attempt);
    }
    std::array<char, 24> text{};
    const ssize_t got = pread(fd.get(), text.data(), text.size() - 1, 0);
    holder = 0;
    std::from_chars(text.data(), text.data() + (got > 0 ? got : 0), holder);
    return holder != getpid();  // the run's own lock of another of its directories
}

Fault held_fault(long holder) {
    return Fault::said(held_by_process).about(std::to_string(holder));
}

// Takes the directory's lock, without waiting: false when another run holds it.
Fault take(int place, const FileId& id, TreeLock& lock, bool& taken) {
    const std::string name = lock_name(id);
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) {  // the name taken from under each lock, again and again
            errno = ESTALE;
            return system_fault(text::cannot_lock);
        }
        lock.fd.reset(openat(place, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct flock whole = whole_file(F_WRLCK);
        if (!lock.fd.valid()) {
            return system_fault(text::cannot_lock);
        }
        if (fcntl(lock.fd.get(), F_OFD_SETLK, &whole) != 0) {
            if (errno != EAGAIN && errno != EACCES) {
                return system_fault(text::cannot_lock);
            }
            lock.fd.reset();
            if (attempt < lock_looks) {
                pause_for_a_look(attempt);
                continue;
            }
            taken = false;
            return {};
        }
        // A run that let the lock go removed its name first: then the lock taken is on no name.
        struct stat locked {};
        if (fstat(lock.fd.get(), &locked) == 0 &&
            !posix::require_name_holds(place, name.c_str(), locked)) {
            break;
        }
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock.fd.get(), 0) != 0 ||
        pwrite(lock.fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        return system_fault(text::cannot_lock);
    }
    lock.place = place;
    lock.name = name;
    taken = true;
    return {};
}

// Whether a directory above this one is held by another run: its tree holds this one.
bool held_above(int place, int directory, long& holder) {
    Descriptor at(fcntl(directory, F_DUPFD_CLOEXEC, 3));
    struct stat status {};
    while (at.valid() && fstat(at.get(), &status) == 0) {
        Descriptor parent(openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent.valid() || fstat(parent.get(), &above) != 0 ||
            posix::same_file(above, status)) {
            return false;
        }
        if (held(place,
                 {static_cast<std::uint64_t>(above.st_dev),
                  static_cast<std::uint64_t>(above.st_ino)},
                 holder)) {
            return true;
        }
        at = std::move(parent);
    }
    return false;
}

}  // namespace

void TreeLock::release() {
    if (fd.valid()) {
        unlinkat(place, name.c_str(), 0);  // while still locked: the next run makes it anew
        fd.reset();
    }
}

Fault tree_lock_place() {
    return lock_place().fault;
}

Fault lock_tree(const ParmDirectory& directory, bool wait, TreeLock& lock) {
    const LockPlace& place = lock_place();
    if (!place.fd.valid()) {
        return {};  // said once by tree_lock_place
    }
    FileId id;
    if (Fault fault = directory_id(directory, id)) {
        return fault;
    }
    for (int let_go = 0;;) {
        bool taken = false;
        if (Fault fault = take(place.fd.get(), id, lock, taken)) {
            return fault;
        }
        long holder = 0;
        if (taken && !held_above(place.fd.get(), directory.fd.get(), holder)) {
            return {};
        }
        if (taken) {
            lock.release();  // while waiting, for the run above to enter it
        } else if (!held(place.fd.get(), id, holder) && let_go++ < lock_looks) {
            continue;  // the other run let it go after all: take it now
        }
        if (!wait || stop_requested()) {
            return held_fault(holder);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Fault require_not_held(const FileId& id) {
    const LockPlace& place = lock_place();
    long holder = 0;
    return place.fd.valid() && held(place.fd.get(), id, holder) ? held_fault(holder) : Fault{};
}

}  // namespace parmconv
