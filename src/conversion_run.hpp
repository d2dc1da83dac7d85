// The conversion of one installation's Parm file, shared by parmconv (the current directory)
// and parmconv-all (each installation that its walk finds), and the texts that tell how it went.
#pragma once

#include <array>
#include <span>
#include <string>

#include "parm_file.hpp"
#include "printable.hpp"

namespace parmconv {

enum class Outcome {
    converted,
    compatible,
    would_convert,
    restored,
    would_restore,
    no_backup,  // restoring: there is no backup beside the file
    same_file,  // its Parm file is one that another installation of the run took
    failed,
};

// What the run is asked to do besides converting (parmconv asks none of it).
struct RunRequest {
    bool check_only = false;   // tell what it would do; change and create nothing
    bool restore = false;      // put the backup beside the file back, instead of converting
    bool keep_backup = false;  // converting, keep the old file beside it, its name + ".bak"
    ClaimFile claim;           // where installations are many: take the file for this one
};

struct RunResult {
    Outcome outcome = Outcome::failed;
    FileFindings file;        // what it found of the file, and left beside it
    Fault fault;              // why it failed
    Fault unsynced;           // converted or restored, but that may not yet survive a power cut
    bool short_file = false;  // shorter than the old layout: taken as filled up with zero bytes
    bool previewed = false;   // told what a run would do, changing nothing
};

// Reads the Parm file in the directory and replaces it with the new layout (keeping the old file
// as its backup where the request asks it), or finds it already compatible; restoring, it puts the
// backup back in place of the file, provided that the file is still exactly its conversion;
// checking only, it tells what a run would do, and changes and creates nothing. The file is let
// go before it returns: the result tells what was found of it.
[[nodiscard]] RunResult convert_parm_file(const ParmDirectory& directory, const RunRequest& request,
                                          ParmWorkspace& space);

// One installation of a batch: where to look, what is asked, and once the batch is done, how it
// went.
struct BatchRun {
    const ParmDirectory* directory = nullptr;
    RunRequest request;
    RunResult result;
};

// Runs each installation of the batch as convert_parm_file does, in two phases where the system
// syncs a file system whole and tells what failed: each file is read and its new file written,
// then the new files are synced, one sync per file system, then each is put at its name (with
// the same checks, each file still held and leased from its read), then the renames are synced
// the same way. A crash at any moment leaves each name with its old file or its new one, and a
// new file beside it for the next run to settle. A lease that another program breaks meanwhile
// is let go at once where the process answers broken leases, and its installation is then not
// renamed: it changed. A batch of one, or where no such sync is, takes the one-file sequence:
// each new file synced alone, and its directory after its rename.
void convert_parm_files(std::span<BatchRun> batch, ParmWorkspace& space);

// The file's name as it may be shown: the one found, else the name it is looked for by.
[[nodiscard]] PrintableName file_name(const FileFindings& file);

// "calparm.dat: REASON", with the names when several files match: what parmconv shows after
// "Unable to open Parm file ".
[[nodiscard]] Message failure_text(const FileFindings& file, const Fault& fault);

// "calparm.dat: cannot remove the new file NAME, which is left behind: REASON", or "".
[[nodiscard]] Message left_behind_text(const FileFindings& file);

// "calparm.dat: cannot remove its backup calparm.dat.bak, which is left behind: REASON", or "".
[[nodiscard]] Message backup_left_text(const FileFindings& file);

// "calparm.dat: warning: converted, but WHAT: REASON" ("restored, but" for a restore).
[[nodiscard]] Message unsynced_text(const FileFindings& file, const RunResult& result);

// "calparm.dat: warning: only 100 bytes, taken as if filled up with zero bytes to 197".
[[nodiscard]] Message short_file_text(const FileFindings& file);

// ".calparm.dat.XXXXXX is beside it, left by an earlier run", or "".
[[nodiscard]] Message earlier_new_file_text(const FileFindings& file);

}  // namespace parmconv
