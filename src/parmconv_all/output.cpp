#include "output.hpp"

#include <unistd.h>

#include <cstdio>

namespace parmconv::all {
namespace {

constexpr const char* erase_line = "\r\033[K";

}  // namespace

Output::Output(Task task)
    : task_(task),
      progress_(isatty(STDERR_FILENO) == 1),
      shared_terminal_(progress_ && isatty(STDOUT_FILENO) == 1) {}

void Output::put(const std::string& line) {
    if (shown_ && shared_terminal_) {
        std::fputs(erase_line, stderr);
        shown_ = false;
    }
    std::fputs(line.c_str(), stdout);
    const auto now = std::chrono::steady_clock::now();
    if (progress_ && now - drawn_ >= std::chrono::milliseconds(250)) {
        drawn_ = now;
        std::fflush(stdout);
        std::fprintf(stderr, "%s%s", erase_line, summary(counts_, task_, {}).c_str());
        shown_ = true;
    }
}

bool Output::finish(const std::vector<std::string>& roots) {
    const std::lock_guard hold(lock_);
    if (shown_) {
        std::fputs(erase_line, stderr);
    }
    const bool reported = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (!reported) {
        std::perror("parmconv-all: standard output");
    }
    std::fprintf(stderr, "%s\n", summary(counts_, task_, roots).c_str());
    return reported;
}

}  // namespace parmconv::all
