// Walking a tree for installations: the directories that hold an entry whose name matches
// "calparm.dat" ignoring letter case. No link, junction or other reparse point is ever followed
// below the root, so that no one who owns a directory on the way can send the walk elsewhere; a
// directory swapped for a link is refused. On POSIX systems each directory is opened from its
// parent's descriptor; on Windows by its path while its parent is held open without sharing its
// deletion, so that no name on the way can change meanwhile.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "parm_file.hpp"
#include "walk_directory.hpp"

namespace parmconv {

// Opens a directory named by the user, following the links of its path as a command line does;
// a fault if it is missing or not a directory.
[[nodiscard]] Fault open_tree_root(const char* path, ParmDirectory& root);

// What a walk finds next.
struct WalkStep {
    enum class Kind {
        end,
        installation,
        not_searched,  // a directory that could not be searched: why says why
        not_entered,   // a link to a directory, a reparse point, a directory already on the way
                       // down, or one that another run holds: why says which
    };
    Kind kind = Kind::end;
    std::string path;         // the directory's: the root's as given, joined with the names below
    ParmDirectory directory;  // an installation's, pinned: the caller's to keep
    FileId id;                // an installation's directory
    Fault why;
};

// What the walks of one run share: the directories given, which the run has locked itself, the
// mounts, and the directories walked that another path may reach again: those given, and those
// of a file system that may be reached by more than one path.
struct WalkedDirectories {
    std::set<FileId> locked;
    MountCounts mounts = count_mounts();
    std::set<FileId> walked;
};

// The walk of the tree under a root, the root included, to any depth, driven by its caller as
// fts_read(3) is: each call of next() gives the next installation, or a directory it did not
// search or enter, and the walk goes on without it, until the end. An installation is told once
// its directory is listed whole, after what is below it, with what the listing showed of its Parm
// file. A directory that vanishes while the walk goes on is passed over. With one_file_system,
// directories on another file system than the root's are left out. No directory already walked
// is entered again, so that roots that overlap, and bind mounts, are walked once; since only a
// directory given, or one that a bind mount may show again, is noted as walked, it holds a
// descriptor per level of the directory being searched, and memory that grows with the depth
// alone (and, on a file system mounted twice, with the directories walked there).
class TreeWalk {
  public:
    TreeWalk(ParmDirectory root, std::string root_path, bool one_file_system,
             WalkedDirectories& directories);
    TreeWalk(TreeWalk&& other) noexcept;
    TreeWalk& operator=(TreeWalk&& other) noexcept;
    TreeWalk(const TreeWalk&) = delete;
    TreeWalk& operator=(const TreeWalk&) = delete;
    ~TreeWalk();

    [[nodiscard]] WalkStep next();

  private:
    struct Walker;  // in tree_walk.cpp
    std::unique_ptr<Walker> walker_;
};

}  // namespace parmconv
