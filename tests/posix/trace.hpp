// The program's system calls as strace sees them, for the tests that inject faults, delays and
// kills at each of them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "program.hpp"
#include "run_fixture.hpp"

namespace test {

// A fixture whose tests need strace to see the program's own calls: skipped where it would see
// the emulator of a cross build instead.
template <typename Base>
class Traced : public Base {
  protected:
    void SetUp() override {
        Base::SetUp();
        if (!traceable) {
            GTEST_SKIP() << untraceable;
        }
    }
};

using TracedRun = Traced<ConversionRun>;

// One system call of a traced run: its name, its first argument, and which occurrence of that
// name it is (from 1, as strace's when= counts).
struct Call {
    std::string name;
    std::string first_arg;
    int occurrence;
    std::string line;
};

// The calls of a trace written by strace -o.
std::vector<Call> read_trace(const std::filesystem::path& trace);

// Where the program starts on the Parm file: the first call that names it.
std::size_t first_parm_call(const std::vector<Call>& calls);

// The argv that runs the program under strace with the options, its address space laid out the
// same at every run so that each run makes the same calls. LeakSanitizer cannot run under ptrace;
// a build without it ignores the setting.
std::vector<std::string> under_strace(const std::vector<std::string>& options,
                                      const std::vector<std::string>& program);

// How long a held run is held: long enough for a test to act in the window.
inline constexpr auto held_for = std::chrono::milliseconds(250);

// The strace options that hold the program for a while after the call returns.
std::vector<std::string> held_after(const Call& call, const std::filesystem::path& trace);

// Starts the program under strace, held after the call, and returns once it is held there; the
// test then acts in the widened window and finishes the run.
Running start_held_after(const Call& call, const std::vector<std::string>& program,
                         const std::filesystem::path& directory,
                         const std::filesystem::path& trace);

// Starts the program under strace with the options, and returns once the trace shows the text,
// which strace writes as a delay the options ask for begins (where tells where, if it never
// does).
Running start_held(const std::vector<std::string>& options, const std::string& held_text,
                   const std::vector<std::string>& program, const std::filesystem::path& directory,
                   const std::filesystem::path& trace, const std::string& where);

// The same, held as the first call of that name is made, before the system acts on it.
Running start_held_before(const std::string& call_name, const std::vector<std::string>& program,
                          const std::filesystem::path& directory,
                          const std::filesystem::path& trace);

}  // namespace test
