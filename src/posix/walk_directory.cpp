// A directory of a tree's walk on a Linux system: opened relative to its parent's descriptor with
// O_NOFOLLOW and O_DIRECTORY, and listed through that descriptor.

#include "walk_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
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

Entry kind_of(int parent, unsigned char type, const char* name) {
    if (type == DT_DIR) {
        return Entry::directory;
    }
    if (type == DT_LNK) {
        return Entry::link;
    }
    struct stat status {};
    if (type != DT_UNKNOWN || fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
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

// The directory's descriptor, and its listing: the entries the last getdents64(2) gave, read
// straight from its buffer (fdopendir(3) would look at the descriptor three times more), and the
// one told last, valid until the next; and what the listing showed so far of the Parm file, for
// the installation pinned once it is listed whole.
struct WalkDirectory::Native {
    static constexpr std::size_t listing_size = 32768;  // as the C library's own listings take

    Descriptor directory;
    std::unique_ptr<std::array<char, listing_size>> listing;
    std::size_t at = 0;      // the next entry's offset in the listing
    std::size_t filled = 0;  // the bytes the last read gave
    const char* last = nullptr;
    bool exact = false;
    EntryName new_file{};

    [[nodiscard]] int fd() const { return directory.get(); }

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

    // The next entry of the listing, its name in last and its type in type, reading more where
    // the last read is used up; false at the end, with errno 0, or where the reading failed.
    bool next_entry(unsigned char& type) {
        if (at >= filled) {
            const long got =
                syscall(SYS_getdents64, directory.get(), listing->data(), listing->size());
            if (got <= 0) {
                errno = got == 0 ? 0 : errno;
                return false;
            }
            at = 0;
            filled = static_cast<std::size_t>(got);
        }
        const std::span<const char> entry = std::span<const char>(*listing).subspan(at);
        unsigned short length = 0;
        std::memcpy(&length, entry.subspan(offsetof(dirent64, d_reclen)).data(), sizeof length);
        std::memcpy(&type, entry.subspan(offsetof(dirent64, d_type)).data(), sizeof type);
        last = entry.subspan(offsetof(dirent64, d_name)).data();
        at = length != 0 ? at + length : filled;  // (the kernel gives none empty)
        return true;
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
    Descriptor opened(openat(native_->fd(), native_->last,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!opened.valid()) {
        vanished = errno == ENOENT;
        return system_fault(text::cannot_search);
    }
    return child.native_->hold(std::move(opened), child.id_);
}

Fault WalkDirectory::start_listing() {
    native_->listing = std::make_unique<std::array<char, Native::listing_size>>();
    return {};
}

ListedEntry WalkDirectory::next() {
    Native& native = *native_;
    unsigned char type = DT_UNKNOWN;
    while (native.next_entry(type)) {
        const char* name = native.last;
        const std::string_view shown = name;
        if (shown == "." || shown == "..") {
            continue;
        }
        if (matches_parm_file_name(shown)) {
            native.exact = native.exact || shown == parm_file_name;
            return {ListedEntry::Kind::parm_file, {}, {}};
        }
        note_earlier_new_file(native.new_file, shown);
        switch (kind_of(native.fd(), type, name)) {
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
    return errno == 0 ? ListedEntry{}
                      : ListedEntry{ListedEntry::Kind::failed, {}, system_fault(text::cannot_list)};
}

Fault WalkDirectory::pin(ParmDirectory& directory) {
    directory.listed_exact = native_->exact;
    directory.listed_new_file = native_->new_file;
    directory.fd = std::move(native_->directory);
    return {};
}

}  // namespace parmconv
