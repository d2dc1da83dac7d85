// Running a program in a scratch directory the way a user or a script would, with its standard
// streams wired as a test asks, and bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// Whether the programs run with the sanitizers' runtime (the tests are built as the program is),
// which needs /dev and /proc itself and makes system calls of its own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
inline constexpr bool sanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool sanitized = false;
#endif

// How one standard stream of the program is set up.
enum class Stream {
    captured,     // a pipe read by the test (standard input: /dev/null)
    closed,       // no descriptor at all
    full,         // /dev/full: every write fails with "No space left on device"
    broken_pipe,  // a pipe whose reader is gone, with SIGPIPE at its default
    hung_up,      // a terminal whose other side has closed: every write fails with EIO
};

struct Launch {
    std::vector<std::string> argv;
    std::filesystem::path directory;
    Stream in = Stream::captured;
    Stream out = Stream::captured;
    Stream err = Stream::captured;
};

struct Outcome {
    int status = -1;  // exit status, or -1 if it did not exit
    int signal = 0;   // the signal that ended it, if one did
    bool timed_out = false;
    long peak_memory_kib = 0;  // the most it held in memory at once (its resident set)
    std::string out;
    std::string err;
};

// A program started and not yet waited for.
struct Running {
    pid_t pid = -1;
    int out = -1;  // the read ends of its captured streams
    int err = -1;
    std::chrono::steady_clock::time_point deadline;
    Outcome outcome;  // what it has written so far
};

// Starts the program; it is killed if it has not ended ten seconds from now.
Running start(const Launch& launch);

// Collects the program's output until its standard output holds the text (true), or it ends or
// its time (or the limit given) is up (false).
bool wait_for_output(Running& running, std::string_view text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// Collects the rest of the program's output and waits for its end.
Outcome finish(Running& running);

// Runs the program to its end, or kills it after ten seconds.
Outcome run(const Launch& launch);

// A new, empty directory under $TMPDIR (or /tmp), or the base given, whose name starts with the
// prefix, searchable by every user so that an unprivileged run can reach what it holds.
std::filesystem::path make_scratch_directory(const std::string& prefix,
                                             const std::filesystem::path& base = {});

// The names in a directory, to see what a run left there.
std::set<std::string> listing(const std::filesystem::path& dir);

}  // namespace test
