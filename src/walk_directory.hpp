// What the walk of a tree needs of the platform: a directory held open and listed, whose entries
// it is told one at a time, and from which it opens a subdirectory without following a link. The
// walk itself (src/tree_walk.cpp) is the same on every platform; each platform's directory is in
// its own walk_directory.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "parm_file.hpp"

namespace parmconv {

// How often each file system is mounted, as the system tells when a run starts. Since the walk
// follows no link, a directory is reached by one path alone unless its file system is mounted
// more than once (a bind mount) or was mounted since, and only such a directory need be noted to
// be walked once.
struct MountCounts {
    bool one_path_each = false;  // no mount is ever entered by the walk: each has one path
    std::map<std::uint64_t, unsigned> by_device;

    [[nodiscard]] bool one_path(std::uint64_t device) const {
        const auto counted = by_device.find(device);
        return one_path_each || (counted != by_device.end() && counted->second == 1);
    }
};

// The mounts of the system now; none where they cannot be read, so that every directory is
// noted.
[[nodiscard]] MountCounts count_mounts();

// An entry of a directory's listing that matters to the walk: any other is passed over.
struct ListedEntry {
    enum class Kind {
        end,          // the listing is complete
        failed,       // the listing was cut short: why says why
        parm_file,    // an entry whose name matches the Parm file's, whatever it is
        directory,    // a directory, as far as the listing tells
        not_entered,  // a link to a directory, or any other that is never followed: why says
                      // which
    };
    Kind kind = Kind::end;
    std::string shown;  // the name as a path shows it
    Fault why;
};

// A directory of the walk, held open so that it cannot be swapped for another while it is worked
// in, and listed.
class WalkDirectory {
  public:
    WalkDirectory();
    WalkDirectory(WalkDirectory&& other) noexcept;
    WalkDirectory& operator=(WalkDirectory&& other) noexcept;
    WalkDirectory(const WalkDirectory&) = delete;
    WalkDirectory& operator=(const WalkDirectory&) = delete;
    ~WalkDirectory();

    // Takes the root of a walk, a directory opened as the user named it.
    [[nodiscard]] Fault take_root(ParmDirectory root);

    // Opens the entry listed last, a directory, from this one and never through a link, where
    // it is still a plain directory; vanished tells that it is gone since it was listed.
    [[nodiscard]] Fault open_child(WalkDirectory& child, bool& vanished) const;

    // Starts listing it.
    [[nodiscard]] Fault start_listing();

    // The next entry of its listing that matters to the walk, after start_listing.
    [[nodiscard]] ListedEntry next();

    // A handle on the directory, for an installation found in it, with what its listing showed
    // of the Parm file where the platform's directory keeps that; once it is listed whole, as
    // the walk then needs it no more (on POSIX systems its own descriptor).
    [[nodiscard]] Fault pin(ParmDirectory& directory);

    // Which directory it is; its device (volume) is the file system it is on.
    [[nodiscard]] FileId id() const { return id_; }

  private:
    struct Native;  // the platform's
    std::unique_ptr<Native> native_;
    FileId id_;
};

}  // namespace parmconv
