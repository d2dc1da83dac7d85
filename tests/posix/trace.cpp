/*
 * Turns strace into a way to stop a program at a chosen system call. A trace is parsed into
 * numbered calls, and a call's name and number then become the injection that delays a later run
 * at that same call. The held starts pass such options to one shared launcher, which polls the
 * trace file until the delay shows. This rests on the runs making the same calls in the same
 * order, hence the fixed address layout.
 */
#include "trace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace test {

namespace fs = std::filesystem;

std::vector<Call> read_trace(const fs::path& trace) {
    std::ifstream in(trace);
    // The leading process id is optional. From `12 openat(AT_FDCWD, "x") = 3` it takes openat and
    // AT_FDCWD. Signal, exit and "resumed" lines do not match, so a call split over two lines
    // counts once.
    const std::regex call_line(R"(^(?:\d+\s+)?([a-z0-9_]+)\(([^,)]*))");
    std::map<std::string, int> seen;
    std::vector<Call> calls;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call_line)) {
            calls.push_back({m[1], m[2], ++seen[m[1]], line});
        }
    }
    return calls;
}

std::size_t first_parm_call(const std::vector<Call>& calls) {
    for (std::size_t k = 0; k < calls.size(); ++k) {
        // The quotes are part of the search, so "calparm.dat.bak" does not match.
        if (calls[k].line.find("\"calparm.dat\"") != std::string::npos) {
            return k;
        }
    }
    ADD_FAILURE() << "the trace never names calparm.dat";
    // The failure above does not end the test, and this value is one past the last index: check it
    // before indexing.
    return calls.size();
}

std::vector<std::string> under_strace(const std::vector<std::string>& options,
                                      const std::vector<std::string>& program) {
    std::vector<std::string> argv{PARMCONV_HELPER,
                                  "fixed-layout",
                                  "strace",
                                  "-f",
                                  "-qq",
                                  "-E",
                                  "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1"};
    // The options must precede the program, as strace takes the first word that is no option for
    // the command to run.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

std::vector<std::string> held_after(const Call& call, const fs::path& trace) {
    // The delay is given in microseconds: 250 ms becomes delay_exit=250000.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(held_for).count();
    return {"-o",
            trace,
            "-e",
            "trace=" + call.name,
            "-e",
            "inject=" + call.name + ":delay_exit=" + std::to_string(micros) +
                ":when=" + std::to_string(call.occurrence)};
}

// Starts the program under strace and waits until the trace shows the text, which strace writes
// as a delay begins.
Running start_held(const std::vector<std::string>& options, const std::string& held_text,
                   const std::vector<std::string>& program, const fs::path& directory,
                   const fs::path& trace, const std::string& where) {
    // A trace left by an earlier run could already hold the text and end the wait too soon.
    fs::remove(trace);
    Running running = start({under_strace(options, program), directory});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Each round reads the file afresh from its start; until strace has created it, the text
        // is just empty.
        std::ifstream in(trace);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(held_text) != std::string::npos) {
            break;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the run was never held " << where;
            break;
        }
        // Short against the 250 ms hold, so most of the window is left to the test.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return running;
}

Running start_held_after(const Call& call, const std::vector<std::string>& program,
                         const fs::path& directory, const fs::path& trace) {
    // strace writes the call's line, marked, when the delay begins.
    return start_held(held_after(call, trace), "(DELAYED)", program, directory, trace,
                      "after " + call.line);
}

Running start_held_before(const std::string& call_name, const std::vector<std::string>& program,
                          const fs::path& directory, const fs::path& trace) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(held_for).count();
    // Only that call is traced: strace writes the start of its line as the delay begins.
    const std::vector<std::string> options{
        "-o", trace,
        "-e", "trace=" + call_name,
        "-e", "inject=" + call_name + ":delay_enter=" + std::to_string(micros) + ":when=1"};
    return start_held(options, call_name + "(", program, directory, trace,
                      "as it called " + call_name);
}

}  // namespace test
