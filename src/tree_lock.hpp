// Locking a tree for one run of parmconv-all, so that two runs over one tree never meet at its
// installations: a lock of the root's identity, which the walk of another run respects: on POSIX
// systems a lock file in a directory only the running user may write; on Windows a named mutex
// in a namespace only the running user may make names in.
#pragma once

#include "parm_file.hpp"

namespace parmconv {

// Takes a directory for this run of parmconv-all alone, for as long as the lock lives: another
// run finds it taken, and is refused it at once or, waiting, gets it once this run ends; so is a
// run given a directory inside a tree that another run holds (POSIX systems). The locks are kept
// where no other user may make one first: on POSIX systems in a directory of the running user's
// own; on Windows as named mutexes in a private namespace of the user's. While one run holds a
// tree, another's walk does not enter it.
[[nodiscard]] Fault lock_tree(const ParmDirectory& directory, bool wait, TreeLock& lock);

// Requires that no other run of parmconv-all holds the directory of that identity, as the walk
// enters none that one does.
[[nodiscard]] Fault require_not_held(const FileId& id);

// Why this user's runs cannot be kept apart by their trees, or nothing: where there is no
// directory of the user's own for the locks, lock_tree takes none, and two runs over one tree
// meet only at each file, where one finds it in use.
[[nodiscard]] Fault tree_lock_place();

// The reason another run's lock gives (followed by its process id where the lock tells it).
inline constexpr const char* held_by_another_run = "another run of parmconv-all is converting it";

}  // namespace parmconv
