// Running a program in a scratch directory the way a user or a batch file would, with its
// standard streams wired as a test asks, and bounded in time: the Windows side of the tests.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// How one standard stream of the program is set up.
enum class Stream {
    captured,     // a pipe read by the test (standard input: the NUL device)
    closed,       // no handle at all
    broken_pipe,  // a pipe whose reader is gone
};

struct Launch {
    std::vector<std::wstring> argv;
    std::filesystem::path directory;
    Stream out = Stream::captured;
    Stream err = Stream::captured;
};

struct Outcome {
    DWORD status = static_cast<DWORD>(-1);
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A program started and not yet waited for.
struct Running {
    HANDLE process = nullptr;
    struct Pipes;
    std::shared_ptr<Pipes> pipes;  // what it has written so far, read as it comes
};

// Starts the program; it is ended if it has not ended by itself within ten seconds.
Running start(const Launch& launch);

// Waits until the program's standard output holds the text (true), or it ends (false).
bool wait_for_output(Running& running, std::string_view text);

// Waits for the program's end, or ends it after its time, and collects what it wrote.
Outcome finish(Running& running);

// Ends the program at once.
void stop(Running& running);

Outcome run(const Launch& launch);

// The directory of the test program, where the build put everything the tests run.
std::filesystem::path test_directory();

}  // namespace test
