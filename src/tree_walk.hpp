// Walking a tree for installations: the directories that hold an entry whose name matches
// "calparm.dat" ignoring letter case. Each directory is entered from its parent's descriptor
// (handle), never through a link, a junction or another reparse point, so that no one who owns a
// directory on the way can send the walk elsewhere; a directory swapped for a link is refused.
// The walk holds a descriptor per level, and memory that grows with the depth alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parm_file.hpp"

namespace parmconv {

// What the walk tells its caller as it goes. Each call is made from the walking thread.
struct WalkSink {
    void* context;
    // An installation, with its directory pinned for the caller to take over and close; false
    // ends the walk (the caller was asked to stop).
    bool (*installation)(void* context, ParmDirectory& directory, std::string_view path);
    // A directory that could not be searched (no permission, too deep for the descriptor
    // limit, swapped for a link): the walk goes on without it.
    void (*failure)(void* context, std::string_view path, const Fault& fault);
};

// Opens a directory named by the user, following the links of its path as a command line does;
// a fault if it is missing or not a directory.
[[nodiscard]] Fault open_tree_root(const char* path, ParmDirectory& root);

// Walks the tree under the root, the root included, to any depth, and closes the root. The
// path shown for each directory is the root's as given joined with the names below it. With
// one_file_system, directories on another file system than the root's are left out.
void walk_tree(ParmDirectory& root, std::string_view root_path, bool one_file_system,
               const WalkSink& sink);

}  // namespace parmconv
