// Walking a tree on a POSIX system: each directory opened relative to its parent's descriptor
// with O_NOFOLLOW and O_DIRECTORY, and listed through that descriptor. A directory that another
// run holds (src/posix/tree_lock.cpp) is not searched, and fails.

#include "tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

FileId id_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// A directory being listed, which owns its descriptor, its identity and the length of its path.
class Listing {
  public:
    Listing(DIR* listing, FileId id, std::size_t path_length)
        : listing_(listing), id_(id), path_length_(path_length) {}
    Listing(Listing&& other) noexcept
        : listing_(std::exchange(other.listing_, nullptr)),
          id_(other.id_),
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
    [[nodiscard]] FileId id() const { return id_; }
    [[nodiscard]] std::size_t path_length() const { return path_length_; }
    // Whether it has been told as an installation already; tells it from now on.
    bool tell() { return std::exchange(told_, true); }

  private:
    DIR* listing_;
    FileId id_;
    std::size_t path_length_;
    bool told_ = false;
};

// What an entry of a listing is, by its type in the listing or, where the file system does not
// give one (XFS without ftype, say), by a look at it that follows no link.
enum class Entry { directory, link, other };

Entry kind_of(int parent, const dirent& entry) {
    if (entry.d_type == DT_DIR) {
        return Entry::directory;
    }
    if (entry.d_type == DT_LNK) {
        return Entry::link;
    }
    struct stat status {};
    if (entry.d_type != DT_UNKNOWN || fstatat(parent, static_cast<const char*>(entry.d_name),
                                              &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return Entry::other;
    }
    return S_ISDIR(status.st_mode)   ? Entry::directory
           : S_ISLNK(status.st_mode) ? Entry::link
                                     : Entry::other;
}

// Whether a link leads to a directory: a look through it, which opens nothing.
bool leads_to_directory(int parent, const char* name) {
    struct stat status {};
    return fstatat(parent, name, &status, 0) == 0 && S_ISDIR(status.st_mode);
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

// The walk's state: the directories being listed, from the root down, the current path, the
// directories walked in this run, and what the last step found.
struct TreeWalk::Walker {
    explicit Walker(WalkedDirectories& shared) : directories(shared) {}

    WalkedDirectories& directories;
    bool one_file_system = false;
    dev_t device = 0;  // the root's
    std::vector<Listing> levels;
    std::string path;
    WalkStep found;

    void not_searched(const char* what) {
        const Fault why = system_fault(what);  // before anything else can change errno
        found = {WalkStep::Kind::not_searched, path, {}, {}, why};
    }

    void not_entered(const char* why) {
        found = {WalkStep::Kind::not_entered, path, {}, {}, Fault::said(why)};
    }

    // Tells the directory being listed as an installation, once.
    void tell_installation(Listing& level) {
        if (level.tell()) {
            return;
        }
        ParmDirectory directory{Descriptor(fcntl(level.fd(), F_DUPFD_CLOEXEC, 3))};
        if (!directory.fd.valid()) {
            not_searched("cannot search it");
            return;
        }
        found = {WalkStep::Kind::installation, path, std::move(directory), level.id(), {}};
    }

    // Whether the directory is one on the way down to it: a bind mount of one, whose walk would
    // never end.
    [[nodiscard]] bool on_the_way(FileId id) const {
        return std::any_of(levels.begin(), levels.end(),
                           [id](const Listing& level) { return level.id() == id; });
    }

    // Starts listing a directory whose descriptor it is given, known to be new to the run.
    void enter(Descriptor directory, FileId id, std::size_t path_length) {
        DIR* listing = fdopendir(directory.get());
        if (listing == nullptr) {
            not_searched("cannot search it");
            return;
        }
        (void)directory.release();  // the listing's now
        directories.walked.insert(id);
        levels.emplace_back(listing, id, path_length);
    }

    // Enters a subdirectory, from its parent's descriptor and never through a link, unless it is
    // already walked, on another file system (with one_file_system) or held by another run. One
    // that vanished since the listing is passed over.
    void enter_child(int parent, const char* name, std::size_t parent_length) {
        Descriptor child(
            openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (!child.valid() && errno == ENOENT) {
            return;
        }
        if (!child.valid() || fstat(child.get(), &status) != 0) {
            not_searched("cannot search it");
            return;
        }
        const FileId id = id_of(status);
        if (on_the_way(id)) {
            not_entered("it is a directory the walk is already in (a bind mount of it)");
        } else if (directories.walked.contains(id) ||
                   (one_file_system && status.st_dev != device)) {
            return;
        } else if (Fault held =
                       directories.locked.contains(id) ? Fault{} : posix::require_not_held(id)) {
            found = {WalkStep::Kind::not_searched, path, {}, {}, held};
        } else {
            enter(std::move(child), id, parent_length);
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
                not_searched("cannot list it");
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
        const Entry kind = kind_of(level.fd(), *entry);
        if (kind == Entry::other) {
            return;
        }
        const std::size_t length = path.size();
        const std::size_t depth = levels.size();
        join(path, name);
        if (kind == Entry::link) {
            if (leads_to_directory(level.fd(), static_cast<const char*>(entry->d_name))) {
                not_entered("it is a symbolic link to a directory");
            }
        } else {
            enter_child(level.fd(), static_cast<const char*>(entry->d_name), length);
        }
        if (levels.size() == depth) {  // not entered: what follows is the parent's
            path.resize(length);
        }
    }
};

TreeWalk::TreeWalk(ParmDirectory root, std::string root_path, bool one_file_system,
                   WalkedDirectories& directories)
    : walker_(std::make_unique<Walker>(directories)) {
    Walker& walker = *walker_;
    walker.one_file_system = one_file_system;
    walker.path = std::move(root_path);
    struct stat top {};
    if (fstat(root.fd.get(), &top) != 0) {
        walker.not_searched("cannot search it");
        return;
    }
    walker.device = top.st_dev;
    if (!directories.walked.contains(id_of(top))) {  // a root given twice, or below another
        walker.enter(std::move(root.fd), id_of(top), walker.path.size());
    }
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
