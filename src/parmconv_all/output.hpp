// Where parmconv-all prints: its report on standard output, one whole line at a time from any
// job, each written out as it is made (and appended to the journal, where there is one), and its
// counts on standard error, redrawn a few times a second while the run goes on when standard
// error is a terminal; before the report, or instead of it, what it says of the run as a whole.
// The one place it prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "parm_file.hpp"
#include "report.hpp"

namespace parmconv::all {

// Says something of the run as a whole, before its report begins or instead of it, on standard
// error: a line "parmconv-all: TEXT".
void say(const std::string& text);

// Prints the help or the version on standard output; false when it was refused.
[[nodiscard]] bool show(const std::string& text);

class Output {
  public:
    // Reports for a task, in JSON or for people; where the journal is open, begins the run's
    // account in it.
    Output(Task task, bool json, Journal journal, std::string_view version);

    // Prints a line of the report, which the call makes (a ReportLine) from the counts it may
    // change.
    template <typename Line>
    void print(Line make_line) {
        const std::lock_guard hold(lock_);
        put(make_line(counts_), true);
    }

    // Prints the lines of installations that end together (a batch's), each made by the call
    // from its index and the counts, and writes them out at once.
    template <typename Line>
    void print_together(std::size_t count, Line make_line) {
        const std::lock_guard hold(lock_);
        for (std::size_t k = 0; k < count; ++k) {
            put(make_line(k, counts_), k + 1 == count);
        }
    }

    // Ends the report with the counts; false when standard output refused some of it.
    [[nodiscard]] bool finish(const std::vector<std::string>& roots);

    // The counts so far; taken when every job has finished.
    [[nodiscard]] const Counts& counts() const { return counts_; }

  private:
    // Puts the line on standard output, written out there where last (else with the next).
    void put(const ReportLine& line, bool last);
    void to_journal(std::string_view line);

    Task task_;
    bool json_;
    Journal journal_;
    std::mutex lock_;
    Counts counts_;
    bool progress_;             // the counts on standard error's terminal
    bool shared_terminal_;      // standard output is that terminal too
    bool shown_ = false;        // the counts are on the terminal's last line
    int refusal_ = 0;           // why standard output first refused a line (errno)
    bool unjournaled_ = false;  // the journal refused a line, which was said
    std::chrono::steady_clock::time_point drawn_;
};

}  // namespace parmconv::all
