// The conversion of one installation's Parm file, shared by parmconv (the current directory)
// and parmconv-all (each installation that its walk finds), and the texts that tell how it went.
#pragma once

#include <array>

#include "parm_file.hpp"
#include "printable.hpp"

namespace parmconv {

enum class Outcome { converted, compatible, would_convert, failed };

struct RunResult {
    Outcome outcome = Outcome::failed;
    Fault fault;     // why it failed
    Fault unsynced;  // converted, but the rename may not yet survive a power cut
};

// Reads the Parm file in the directory and replaces it with the new layout, or finds it already
// compatible; checking only, it tells what a conversion would do, and changes and creates
// nothing. The file is let go before it returns; its names stay in file for the messages.
[[nodiscard]] RunResult convert_parm_file(const ParmDirectory& directory, bool check_only,
                                          ParmFile& file, ParmWorkspace& space);

// The file's name as it may be shown: the one found, else the name it is looked for by.
[[nodiscard]] PrintableName file_name(const ParmFile& file);

// "calparm.dat: REASON", with the names when several files match: what parmconv shows after
// "Unable to open Parm file ".
[[nodiscard]] Message failure_text(const ParmFile& file, const Fault& fault);

// "calparm.dat: cannot remove the new file NAME, which is left behind: REASON", or "".
[[nodiscard]] Message left_behind_text(const ParmFile& file);

// "calparm.dat: warning: converted, but WHAT: REASON".
[[nodiscard]] Message unsynced_text(const ParmFile& file, const Fault& unsynced);

}  // namespace parmconv
