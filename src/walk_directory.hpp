// What the walk of a tree needs of the platform: a directory held open and listed, whose entries
// it is told one at a time, and from which it opens a subdirectory without following a link. The
// walk itself (src/tree_walk.cpp) is the same on every platform; each platform's directory is in
// its own walk_directory.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "parm_file.hpp"

namespace parmconv {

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

    // A handle of its own on the directory, for an installation found in it, with what its
    // listing showed of the Parm file where the platform's directory keeps that.
    [[nodiscard]] Fault pin(ParmDirectory& directory) const;

    // Which directory it is; its device (volume) is the file system it is on.
    [[nodiscard]] FileId id() const { return id_; }

  private:
    struct Native;  // the platform's
    std::unique_ptr<Native> native_;
    FileId id_;
};

}  // namespace parmconv
