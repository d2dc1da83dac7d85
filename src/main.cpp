// parmconv converts the Parm file "calparm.dat" in the current directory from its old layout of
// 197 bytes to its new layout of 342 bytes, in place, and says how it went: on standard output
// the message a user knows, on standard error the reason for a failure, and in the exit status
// the outcome for a script. Arguments are ignored and standard input is never read.

#include <cstdio>

#include "conversion_run.hpp"
#include "parm_file.hpp"
#include "process.hpp"

namespace parmconv {
namespace {

constexpr int status_done = 0;  // converted, or already compatible
constexpr int status_failed = 1;
constexpr int status_unreported = 255;  // done, but standard output refused the message

// A message on standard error, on a line of its own.
void write_line(const Message& message) {
    write_text(stderr, message.data());
    write_text(stderr, "\n");
}

// What a run left beside the file, if anything, on standard error.
void report_left_behind(const FileFindings& file) {
    const Message left = left_behind_text(file);
    if (left[0] != '\0') {
        write_line(left);
    }
}

// Tells a user at a terminal "Unable to open Parm file calparm.dat: REASON" on one line: the
// message on standard output, the rest on standard error.
int report_failure(const FileFindings& file, const Fault& fault) {
    std::fputs("Unable to open Parm file ", stdout);
    std::fflush(stdout);
    write_line(failure_text(file, fault));
    report_left_behind(file);
    return status_failed;
}

// Prints the outcome; a refused standard output is reported on standard error and in the
// status, as the file has been dealt with all the same.
int report_success(const char* message) {
    std::fputs(message, stdout);
    std::fputs("\n", stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("standard output");
        return status_unreported;
    }
    return status_done;
}

int report(const RunResult& result) {
    const FileFindings& file = result.file;
    switch (result.outcome) {
        case Outcome::compatible:
            return report_success("The Parm file is already compatible.");
        case Outcome::converted: {
            const int status =
                report_success("OK. You're in business. The Parm file is now compatible.");
            if (result.unsynced) {
                write_line(unsynced_text(file, result));
            }
            report_left_behind(file);
            return status;
        }
        case Outcome::failed:
        case Outcome::would_convert:  // and what parmconv never asks for
        case Outcome::restored:
        case Outcome::would_restore:
        case Outcome::no_backup:
        case Outcome::same_file:
            break;
    }
    return report_failure(file, result.fault);
}

// A request to stop that came during the run ends the process once the file is dealt with:
// the file is then the old one or the new one, and the status tells that the run was stopped.
int run_conversion() {
    static ParmWorkspace space;          // large, and untouched but for what a run writes
    static const FileFindings none_yet;  // before the run has looked for the file
    if (const Fault fault = prepare_process()) {
        return report_failure(none_yet, fault);
    }
    ParmDirectory here;
    if (const Fault fault = open_current_directory(here)) {
        return report_failure(none_yet, fault);
    }
    return end_process(report(convert_parm_file(here, {}, space)));
}

}  // namespace
}  // namespace parmconv

int main() {
    return parmconv::run_conversion();
}
