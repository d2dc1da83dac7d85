// A directory of a tree's walk on a POSIX system: opened relative to its parent's descriptor with
// O_NOFOLLOW and O_DIRECTORY, and listed through that descriptor.

#include "walk_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "posix_file.hpp"
#include "texts.hpp"

namespace parmconv {
namespace {

using posix::Descriptor;
using posix::system_fault;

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

}  // namespace

Fault open_tree_root(const char* path, ParmDirectory& root) {
    root.fd.reset(open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    return root.fd.valid() ? Fault{} : system_fault();
}

// The directory's descriptor until it is listed, then its listing, which owns the descriptor;
// the entry listed last, valid until the next; and what the listing showed so far of the Parm
// file, for the installation pinned once it is listed whole.
struct WalkDirectory::Native {
    Descriptor directory;
    DIR* listing = nullptr;
    const dirent* last = nullptr;
    bool exact = false;
    EntryName new_file{};

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    Native(Native&&) = delete;
    Native& operator=(Native&&) = delete;
    ~Native() {
        if (listing != nullptr) {
            closedir(listing);
        }
    }

    [[nodiscard]] int fd() const { return listing != nullptr ? dirfd(listing) : directory.get(); }

    // Holds the directory open by its descriptor, and learns which it is.
    Fault hold(Descriptor opened, FileId& id) {
        struct stat status {};
        if (fstat(opened.get(), &status) != 0) {
            return system_fault(text::cannot_search);
        }
        id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
        directory = std::move(opened);
        return {};
    }
};

WalkDirectory::WalkDirectory() : native_(std::make_unique<Native>()) {}
WalkDirectory::WalkDirectory(WalkDirectory&& other) noexcept = default;
WalkDirectory& WalkDirectory::operator=(WalkDirectory&& other) noexcept = default;
WalkDirectory::~WalkDirectory() = default;

Fault WalkDirectory::take_root(ParmDirectory root) {
    return native_->hold(std::move(root.fd), id_);
}

Fault WalkDirectory::open_child(WalkDirectory& child, bool& vanished) const {
    Descriptor opened(openat(native_->fd(), static_cast<const char*>(native_->last->d_name),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!opened.valid()) {
        vanished = errno == ENOENT;
        return system_fault(text::cannot_search);
    }
    return child.native_->hold(std::move(opened), child.id_);
}

Fault WalkDirectory::start_listing() {
    Native& native = *native_;
    native.listing = fdopendir(native.directory.get());
    if (native.listing == nullptr) {
        return system_fault(text::cannot_search);
    }
    (void)native.directory.release();  // the listing's now
    return {};
}

ListedEntry WalkDirectory::next() {
    Native& native = *native_;
    for (;;) {
        errno = 0;
        native.last = readdir(native.listing);
        if (native.last == nullptr) {
            return errno == 0 ? ListedEntry{}
                              : ListedEntry{
                                    ListedEntry::Kind::failed, {}, system_fault(text::cannot_list)};
        }
        const char* name = static_cast<const char*>(native.last->d_name);
        const std::string_view shown = name;
        if (shown == "." || shown == "..") {
            continue;
        }
        if (matches_parm_file_name(shown)) {
            native.exact = native.exact || shown == parm_file_name;
            return {ListedEntry::Kind::parm_file, {}, {}};
        }
        note_earlier_new_file(native.new_file, shown);
        switch (kind_of(native.fd(), *native.last)) {
            case Entry::directory:
                return {ListedEntry::Kind::directory, std::string(shown), {}};
            case Entry::link:
                if (leads_to_directory(native.fd(), name)) {
                    return {ListedEntry::Kind::not_entered, std::string(shown),
                            Fault::said("it is a symbolic link to a directory")};
                }
                break;
            case Entry::other:
                break;
        }
    }
}

Fault WalkDirectory::pin(ParmDirectory& directory) const {
    directory.listed_exact = native_->exact;
    directory.listed_new_file = native_->new_file;
    directory.fd.reset(fcntl(native_->fd(), F_DUPFD_CLOEXEC, 3));
    return directory.fd.valid() ? Fault{} : system_fault(text::cannot_search);
}

}  // namespace parmconv
