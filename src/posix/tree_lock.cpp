// Locking a tree on a POSIX system: an exclusive flock on a duplicate of the root's descriptor.
// The walk takes a shared flock on each directory it enters, so that another run neither enters a
// tree this run holds nor takes one this run is in.

#include "tree_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "posix_file.hpp"
#include "process.hpp"

namespace parmconv {

using posix::system_fault;

Fault lock_tree(const ParmDirectory& directory, bool wait, TreeLock& lock) {
    // A duplicate shares the open directory's lock, and keeps it for as long as it is open.
    lock.fd.reset(fcntl(directory.fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!lock.fd.valid()) {
        return system_fault("cannot lock it");
    }
    while (flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return system_fault("cannot lock it");
        }
        if (!wait || stop_pending()) {
            return Fault::said(held_by_another_run);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

}  // namespace parmconv
