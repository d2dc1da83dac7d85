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
        if (calls[k].line.find("\"calparm.dat\"") != std::string::npos) {
            return k;
        }
    }
    ADD_FAILURE() << "the trace never names calparm.dat";
    return calls.size();
}

std::vector<std::string> under_strace(const std::vector<std::string>& options,
                                      const std::vector<std::string>& program) {
    std::vector<std::string> argv{"strace", "-f", "-qq", "-E",
                                  "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

std::vector<std::string> held_after(const Call& call, const fs::path& trace) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(held_for).count();
    return {"-o",
            trace,
            "-e",
            "trace=" + call.name,
            "-e",
            "inject=" + call.name + ":delay_exit=" + std::to_string(micros) +
                ":when=" + std::to_string(call.occurrence)};
}

Running start_held_after(const Call& call, const std::vector<std::string>& program,
                         const fs::path& directory, const fs::path& trace) {
    fs::remove(trace);
    Running running = start({under_strace(held_after(call, trace), program), directory});
    // strace writes the call's line, marked, when the delay begins.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::ifstream in(trace);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("(DELAYED)") != std::string::npos) {
            break;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the run was never held after " << call.line;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return running;
}

}  // namespace test
