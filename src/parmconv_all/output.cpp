/*
 * Prints the report's lines and keeps a line of running counts on standard error while the run
 * lasts. Jobs come in through print, which holds lock_ while the line is made from the counts and
 * put writes it, so lines do not interleave and the counts drawn include the line just written.
 * finish comes after the last print and puts the final summary in place of the running counts.
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "process.hpp"

namespace parmconv::all {
namespace {

constexpr std::string_view erase_line = "\r\033[K";

}  // namespace

void say(const std::string& text) {
    write_text(stderr, "parmconv-all: " + text + "\n");
}

bool show(const std::string& text) {
    return write_text(stdout, text) && std::fflush(stdout) == 0;
}

Output::Output(Task task)
    : task_(task),
      progress_(isatty(STDERR_FILENO) == 1),
      shared_terminal_(progress_ && isatty(STDOUT_FILENO) == 1) {}

void Output::put(const std::string& line) {
    // Where both streams share a terminal, the line would otherwise land on the row that holds the
    // counts.
    if (shown_ && shared_terminal_) {
        write_text(stderr, erase_line);
        shown_ = false;
    }
    // Each line leaves as its installation ends, whatever standard output is, so that a run
    // killed at any moment has reported everything it finished.
    refused_ = !write_text(stdout, line) || std::fflush(stdout) != 0 || refused_;
    const auto now = std::chrono::steady_clock::now();
    if (progress_ && now - drawn_ >= std::chrono::milliseconds(250)) {
        drawn_ = now;
        write_text(stderr, std::string(erase_line) + summary(counts_, task_, {}));
        shown_ = true;
    }
}

bool Output::finish(const std::vector<std::string>& roots) {
    const std::lock_guard hold(lock_);
    if (shown_) {
        write_text(stderr, erase_line);
    }
    const bool reported = std::fflush(stdout) == 0 && std::ferror(stdout) == 0 && !refused_;
    if (!reported) {
        say(std::string("standard output: ") + std::strerror(errno));
    }
    write_text(stderr, summary(counts_, task_, roots) + "\n");
    return reported;
}

}  // namespace parmconv::all
