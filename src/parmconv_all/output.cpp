#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "journal.hpp"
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

Output::Output(Task task, bool json, Journal journal, std::string_view version)
    : task_(task),
      json_(json),
      journal_(std::move(journal)),
      progress_(isatty(STDERR_FILENO) == 1),
      shared_terminal_(progress_ && isatty(STDOUT_FILENO) == 1) {
    to_journal(journal_begun(std::chrono::system_clock::now(), version, task));
}

// A line for the journal, if there is one; the first it refuses is said, and the run goes on.
void Output::to_journal(std::string_view line) {
    if (!journal_.valid() || unjournaled_) {
        return;
    }
    if (const Fault fault = append_to_journal(journal_, line)) {
        unjournaled_ = true;
        say(std::string("warning: the journal: ") + fault_text(fault).data() +
            ": it lacks every line from here on");
    }
}

void Output::put(const ReportLine& line, bool last) {
    if (shown_ && shared_terminal_) {
        write_text(stderr, erase_line);
        shown_ = false;
    }
    // Each line leaves as its installation ends, whatever standard output is, so that a run
    // killed at any moment has reported everything it finished.
    if (!write_text(stdout, json_ ? line.json : line.text) || (last && std::fflush(stdout) != 0)) {
        refusal_ = refusal_ != 0 ? refusal_ : errno;  // the first says why
    }
    to_journal(line.json);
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
    if (refusal_ == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
        refusal_ = errno;
    }
    const bool reported = refusal_ == 0 && std::ferror(stdout) == 0;
    if (!reported) {
        say(std::string("standard output: ") +
            (refusal_ != 0 ? std::strerror(refusal_) : "it refused the report"));
    }
    const std::string counted = summary(counts_, task_, roots);
    write_text(stderr, counted + "\n");
    to_journal(journal_ended(std::chrono::system_clock::now(), counted));
    return reported;
}

}  // namespace parmconv::all
