// Locking a tree for one run of parmconv-all, so that two runs over one tree never meet at its
// installations: on POSIX systems an exclusive flock on the root's directory, which the walk of
// another run respects; on Windows a named mutex of the directory's identity.
#pragma once

#include "parm_file.hpp"

namespace parmconv {

// Takes a directory for this run of parmconv-all alone, for as long as the lock lives: another
// run finds it taken, and is refused it at once or, waiting, gets it once this run ends. While
// one run holds a tree, another's walk does not enter it (POSIX systems).
[[nodiscard]] Fault lock_tree(const ParmDirectory& directory, bool wait, TreeLock& lock);

// The reason another run's lock gives.
inline constexpr const char* held_by_another_run = "another run of parmconv-all is converting it";

}  // namespace parmconv
