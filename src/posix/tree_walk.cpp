// Walking a tree on a POSIX system: each directory opened relative to its parent's descriptor
// with O_NOFOLLOW and O_DIRECTORY, and listed through that descriptor.

#include "tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "posix_file.hpp"

namespace parmconv {
namespace {

using posix::system_fault;

bool matches_parm_file_name(std::string_view name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::equal(name.begin(), name.end(), parm_file_name.begin(), parm_file_name.end(),
                      [&](char a, char b) { return lower(a) == b; });
}

// A directory being listed, and the length of its path.
struct Level {
    DIR* listing;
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
    return fstatat(parent, static_cast<const char*>(entry.d_name), &status,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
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

void walk_tree(ParmDirectory& root, std::string_view root_path, bool one_file_system,
               const WalkSink& sink) {
    struct stat top {};
    std::string path(root_path);
    if (fstat(root.fd, &top) != 0) {
        sink.failure(sink.context, path, system_fault("cannot search it"));
        close_directory(root);
        return;
    }
    std::vector<Level> levels;
    DIR* first = list(root.fd);
    root.fd = -1;
    if (first == nullptr) {
        sink.failure(sink.context, path, system_fault("cannot search it"));
        return;
    }
    levels.push_back({first, path.size(), false});
    while (!levels.empty()) {
        Level& level = levels.back();
        const int fd = dirfd(level.listing);
        errno = 0;
        const dirent* entry = readdir(level.listing);
        if (entry == nullptr) {
            if (errno != 0) {
                sink.failure(sink.context, path, system_fault("cannot list it"));
            }
            closedir(level.listing);
            levels.pop_back();
            path.resize(levels.empty() ? 0 : levels.back().path_length);
            continue;
        }
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        if (matches_parm_file_name(name)) {
            if (!level.installation) {
                level.installation = true;
                ParmDirectory found{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
                if (found.fd < 0) {
                    sink.failure(sink.context, path, system_fault("cannot search it"));
                } else {
                    sink.installation(sink.context, found, path);
                }
            }
            continue;  // a directory of that name is the installation's failure, not entered
        }
        if (!is_directory(fd, *entry)) {
            continue;
        }
        join(path, name);
        const int child = openat(fd, static_cast<const char*>(entry->d_name),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        struct stat status {};
        if (child < 0 || fstat(child, &status) != 0) {
            sink.failure(sink.context, path, system_fault("cannot search it"));
            if (child >= 0) {
                close(child);
            }
        } else if (one_file_system && status.st_dev != top.st_dev) {
            close(child);
        } else if (DIR* listing = list(child)) {
            levels.push_back({listing, path.size(), false});
            continue;
        } else {
            sink.failure(sink.context, path, system_fault("cannot search it"));
        }
        path.resize(levels.back().path_length);
    }
}

}  // namespace parmconv
