// Walking a tree on a POSIX system: each directory opened relative to its parent's descriptor
// with O_NOFOLLOW and O_DIRECTORY, and listed through that descriptor.

#include "tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "posix_file.hpp"

namespace parmconv {
namespace {

using posix::Descriptor;
using posix::system_fault;

// A directory being listed, which owns its descriptor, and the length of its path.
class Listing {
  public:
    Listing(DIR* listing, std::size_t path_length) : listing_(listing), path_length_(path_length) {}
    Listing(Listing&& other) noexcept
        : listing_(std::exchange(other.listing_, nullptr)),
          path_length_(other.path_length_),
          told_(other.told_) {}
    Listing& operator=(Listing&&) = delete;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() {
        if (listing_ != nullptr) {
            closedir(listing_);
        }
    }

    [[nodiscard]] DIR* listing() const { return listing_; }
    [[nodiscard]] int fd() const { return dirfd(listing_); }
    [[nodiscard]] std::size_t path_length() const { return path_length_; }
    // Whether it has been told as an installation already; tells it from now on.
    bool tell() { return std::exchange(told_, true); }

  private:
    DIR* listing_;
    std::size_t path_length_;
    bool told_ = false;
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

void join(std::string& path, std::string_view name) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
}

}  // namespace

Fault open_tree_root(const char* path, ParmDirectory& root) {
    root.fd.reset(open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    return root.fd.valid() ? Fault{} : system_fault();
}

// The walk's state: the directories being listed, from the root down, the current path, and
// what the last step found.
struct TreeWalk::Walker {
    bool one_file_system = false;
    dev_t device = 0;  // the root's
    std::vector<Listing> levels;
    std::string path;
    WalkStep found;

    void fail(const char* what) {
        Fault fault = system_fault(what);  // before anything else can change errno
        found = {WalkStep::Kind::failure, path, {}, fault};
    }

    // Tells the directory being listed as an installation, once.
    void tell_installation(Listing& level) {
        if (level.tell()) {
            return;
        }
        ParmDirectory directory{Descriptor(fcntl(level.fd(), F_DUPFD_CLOEXEC, 3))};
        if (!directory.fd.valid()) {
            fail("cannot search it");
            return;
        }
        found = {WalkStep::Kind::installation, path, std::move(directory), {}};
    }

    // Starts listing a directory whose descriptor it is given.
    void enter(Descriptor directory, std::size_t path_length) {
        DIR* listing = fdopendir(directory.get());
        if (listing == nullptr) {
            fail("cannot search it");
            return;
        }
        (void)directory.release();  // the listing's now
        levels.emplace_back(listing, path_length);
    }

    // Enters a subdirectory, from its parent's descriptor and never through a link.
    void enter_child(int parent, const char* name, std::size_t parent_length) {
        Descriptor child(
            openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (!child.valid() || (one_file_system && fstat(child.get(), &status) != 0)) {
            fail("cannot search it");
        } else if (!one_file_system || status.st_dev == device) {
            enter(std::move(child), parent_length);
        }
    }

    // Leaves the directory listed last.
    void leave() {
        path.resize(levels.back().path_length());
        levels.pop_back();
    }

    // Takes the next entry of the directory listed last.
    void step() {
        Listing& level = levels.back();
        errno = 0;
        const dirent* entry = readdir(level.listing());
        if (entry == nullptr) {
            if (errno != 0) {
                fail("cannot list it");
            }
            leave();
            return;
        }
        const std::string_view name = static_cast<const char*>(entry->d_name);
        if (name == "." || name == "..") {
            return;
        }
        if (matches_parm_file_name(name)) {
            tell_installation(level);  // a directory of that name is the installation's failure
            return;
        }
        if (!is_directory(level.fd(), *entry)) {
            return;
        }
        const std::size_t length = path.size();
        const std::size_t depth = levels.size();
        join(path, name);
        enter_child(level.fd(), static_cast<const char*>(entry->d_name), length);
        if (levels.size() == depth) {  // not entered: what follows is the parent's
            path.resize(length);
        }
    }
};

TreeWalk::TreeWalk(ParmDirectory root, std::string root_path, bool one_file_system)
    : walker_(std::make_unique<Walker>()) {
    Walker& walker = *walker_;
    walker.one_file_system = one_file_system;
    walker.path = std::move(root_path);
    struct stat top {};
    if (fstat(root.fd.get(), &top) != 0) {
        walker.fail("cannot search it");
        return;
    }
    walker.device = top.st_dev;
    walker.enter(std::move(root.fd), walker.path.size());
}

TreeWalk::TreeWalk(TreeWalk&& other) noexcept = default;
TreeWalk& TreeWalk::operator=(TreeWalk&& other) noexcept = default;
TreeWalk::~TreeWalk() = default;

WalkStep TreeWalk::next() {
    Walker& walker = *walker_;
    while (walker.found.kind == WalkStep::Kind::end && !walker.levels.empty()) {
        walker.step();
    }
    return std::exchange(walker.found, {});
}

}  // namespace parmconv
