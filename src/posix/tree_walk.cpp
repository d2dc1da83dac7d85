// Walking a tree on a POSIX system: each directory opened relative to its parent's descriptor
// with O_NOFOLLOW and O_DIRECTORY, and listed through that descriptor.

#include "tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "posix_file.hpp"

namespace parmconv {
namespace {

using posix::system_fault;

// A directory being listed, and the length of its path.
struct Level {
    DIR* listing;
    // cppcheck-suppress unusedStructMember ; read through levels.back() when a level is left
    std::size_t path_length;
    bool installation;  // whether it has been told as one
};

// Whether the entry is a directory, by its type in the listing or, where the file system does
// not give one, by a look at it that follows no link.
bool is_directory(int parent, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_DIR;
    }
    struct stat status {};
    return fstatat(parent, static_cast<const char*>(entry.d_name), &status, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           S_ISDIR(status.st_mode);
}

// Opens a directory for listing: its descriptor goes to the listing.
DIR* list(int fd) {
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
    }
    return listing;
}

void join(std::string& path, std::string_view name) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
}

}  // namespace

Fault open_tree_root(const char* path, ParmDirectory& root) {
    root.fd = open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    return root.fd < 0 ? system_fault() : Fault{};
}

namespace {

// The walk's state: the directories being listed, from the root down, and the current path.
struct Walker {
    const WalkSink& sink;
    bool one_file_system;
    dev_t device;  // the root's
    std::vector<Level> levels;
    std::string path;

    void fail(const char* what) const { sink.failure(sink.context, path, system_fault(what)); }

    // Tells the directory being listed as an installation, once; false ends the walk.
    bool tell_installation(Level& level) const {
        if (level.installation) {
            return true;
        }
        level.installation = true;
        ParmDirectory found{fcntl(dirfd(level.listing), F_DUPFD_CLOEXEC, 3)};
        if (found.fd < 0) {
            fail("cannot search it");
            return true;
        }
        return sink.installation(sink.context, found, path);
    }

    // Whether the directory is on the root's file system; looked at only to stay on it.
    [[nodiscard]] bool on_the_roots_file_system(int directory) const {
        struct stat status {};
        if (fstat(directory, &status) != 0) {
            fail("cannot search it");
            return false;
        }
        return status.st_dev == device;
    }

    // Enters a subdirectory, from its parent's descriptor and never through a link; false when
    // it is not entered.
    bool enter(int parent, const char* name) {
        const int child =
            openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (child < 0) {
            fail("cannot search it");
            return false;
        }
        if (one_file_system && !on_the_roots_file_system(child)) {
            close(child);
            return false;
        }
        DIR* listing = list(child);
        if (listing == nullptr) {
            fail("cannot search it");
            return false;
        }
        levels.push_back({listing, path.size(), false});
        return true;
    }

    // Leaves the directory listed last.
    void leave() {
        closedir(levels.back().listing);
        levels.pop_back();
        path.resize(levels.empty() ? 0 : levels.back().path_length);
    }

    // Leaves every directory: the walk ends.
    void stop() {
        while (!levels.empty()) {
            leave();
        }
    }

    // Takes the next entry of the directory listed last.
    void step() {
        Level& level = levels.back();
        errno = 0;
        const dirent* entry = readdir(level.listing);
        if (entry == nullptr) {
            if (errno != 0) {
                fail("cannot list it");
            }
            leave();
            return;
        }
        const std::string_view name = static_cast<const char*>(entry->d_name);
        const int fd = dirfd(level.listing);
        if (name == "." || name == "..") {
            return;
        }
        if (matches_parm_file_name(name)) {
            // A directory of that name is the installation's failure, never entered.
            if (!tell_installation(level)) {
                stop();
            }
            return;
        }
        if (!is_directory(fd, *entry)) {
            return;
        }
        const std::size_t length = path.size();
        join(path, name);
        if (!enter(fd, static_cast<const char*>(entry->d_name))) {
            path.resize(length);
        }
    }
};

}  // namespace

void walk_tree(ParmDirectory& root, std::string_view root_path, bool one_file_system,
               const WalkSink& sink) {
    Walker walker{sink, one_file_system, 0, {}, std::string(root_path)};
    struct stat top {};
    if (fstat(root.fd, &top) != 0) {
        walker.fail("cannot search it");
        close_directory(root);
        return;
    }
    walker.device = top.st_dev;
    DIR* first = list(root.fd);
    root.fd = -1;
    if (first == nullptr) {
        walker.fail("cannot search it");
        return;
    }
    walker.levels.push_back({first, walker.path.size(), false});
    while (!walker.levels.empty()) {
        walker.step();
    }
}

}  // namespace parmconv
