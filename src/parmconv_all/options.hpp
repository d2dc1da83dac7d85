// parmconv-all's command line: parmconv-all [OPTION]... [DIR]...
#pragma once

#include <string>
#include <vector>

namespace parmconv::all {

struct Options {
    bool check = false;            // --check: tell what a run would do, change nothing
    bool backup = false;           // --backup: keep each old file as NAME.bak
    bool restore = false;          // --restore: put each NAME.bak back
    bool wait = false;             // --wait: wait for another run over the same directories
    bool json = false;             // --json: one JSON object per installation
    bool one_file_system = false;  // -x, --one-file-system
    unsigned jobs = 0;             // --jobs N; 0 where not given: the default
    unsigned batch = 0;            // --batch N; 0 where not given: the default
    std::string journal;           // --journal FILE: each line appended to FILE too
    bool help = false;
    bool version = false;
    std::vector<std::string> roots;        // the trees to search
    std::vector<std::string> directories;  // -d DIR: installations, not searched below
};

// The installations converted at once when --jobs is not given, and those a job takes together
// when --batch is not given, from measurement against a program that converts in two phases
// (bench/README.md). A batch's new files are synced with one sync of each file system they are
// on, and so are their renames. Over 20,000 installations on ext4, 32 jobs in batches of 64
// took 1.72 s, 128 in batches of 16 2.39 s, 32 of 16 2.36 s (the two-phase program: 3.19 s);
// over 2,000 on a disk slow to write and to flush (2 ms each), 0.84 s, 0.90 s and 1.00 s
// (0.83 s). A preview syncs nothing, and a restore syncs each file alone, as does a conversion
// on a system whose sync of a file system tells of no failed write (Windows, Linux before 5.8),
// so they take each installation alone, where the syncs of many jobs overlap on the disk: 128
// jobs took 0.96 s on the slow disk against 2.54 s with 32.
inline constexpr unsigned default_jobs = 32;
inline constexpr unsigned default_jobs_alone = 128;
inline constexpr unsigned most_jobs = 256;

// The default batch keeps at most as many installations in flight, whatever --jobs asks, some
// 4 KiB of memory each until their lines are told.
inline constexpr unsigned default_batch = 64;
inline constexpr unsigned default_in_flight = 2048;
inline constexpr unsigned most_batch = 1024;

// Reads the arguments, the program's name first; on a usage error, says what is wrong in error
// and returns false.
[[nodiscard]] bool parse_options(const std::vector<std::string>& arguments, Options& options,
                                 std::string& error);

// The text of --help.
[[nodiscard]] std::string usage_text();

}  // namespace parmconv::all
