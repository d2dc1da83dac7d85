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

// The installations converted at once when --jobs is not given. The syncs of different files
// overlap on the disk: on a disk slow to write and to flush (2 ms each), 128 jobs over 2,000
// installations took 0.96 s against 2.54 s with 32 and 0.84 s for a program that converts in
// two phases; on an ordinary disk 32 to 256 were alike, each ahead of the two-phase program.
inline constexpr unsigned default_jobs = 128;
inline constexpr unsigned most_jobs = 256;

// The installations a job converts together when --batch is not given: their new files are
// synced with one sync of each file system they are on, and so are their renames, which makes
// 16 times fewer flushes of the disk. On the slow disk above, 2,000 installations took 0.91 s
// in batches of 16 against 0.99 s alone (the two-phase program: 0.84 s); on an ordinary disk
// much the same either way, under the two-phase program's time; on a disk that takes one
// request at a time, 10.2 s against 7.9 s (9.6 s). More in flight costs memory, 5 KiB each.
inline constexpr unsigned default_batch = 16;
inline constexpr unsigned most_batch = 1024;

// Reads the arguments, the program's name first; on a usage error, says what is wrong in error
// and returns false.
[[nodiscard]] bool parse_options(const std::vector<std::string>& arguments, Options& options,
                                 std::string& error);

// The text of --help.
[[nodiscard]] std::string usage_text();

}  // namespace parmconv::all
