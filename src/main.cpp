// parmconv converts the Parm file "calparm.dat" in the current directory from its old layout of
// 197 bytes to its new layout of 342 bytes, in place, and says how it went: on standard output
// the message a user knows, on standard error the reason for a failure, and in the exit status
// the outcome for a script. Arguments are ignored and standard input is never read.

#include <cstdio>
#include <span>

#include "parm_file.hpp"
#include "parm_layout.hpp"
#include "printable.hpp"

namespace parmconv {
namespace {

constexpr int status_converted = 0;
constexpr int status_failed = 1;
constexpr int status_unreported = 255;  // done, but standard output refused the message

// The file's name as it may be shown: the one found, else the name it is looked for by.
PrintableName file_name(const ParmFile& file) {
    return printable(file.name_count == 1 ? file.names[0].data() : parm_file_name.data());
}

// Tells a user at a terminal "Unable to open Parm file calparm.dat: REASON" on one line: the
// message on standard output, the rest on standard error. Every name is shown escaped.
int report_failure(const ParmFile& file, const Fault& fault) {
    std::fputs("Unable to open Parm file ", stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", file_name(file).data());
    if (fault.what != nullptr) {
        std::fprintf(stderr, fault.subject[0] != '\0' ? "%s %s" : "%s", fault.what,
                     printable(fault.subject.data()).data());
    }
    const char* separator = fault.what != nullptr ? ": " : "";
    if (fault.why != nullptr) {
        std::fprintf(stderr, "%s%s", separator, fault.why);
    } else if (fault.code) {
        std::fprintf(stderr, "%s%s", separator, fault.code.message().c_str());
    }
    if (file.name_count > 1) {
        for (std::size_t k = 0; k < file.name_count && k < file.names.size(); ++k) {
            std::fprintf(stderr, "%s%s", k == 0 ? " (" : ", ",
                         printable(file.names.at(k).data()).data());
        }
        std::fputs(file.name_count > file.names.size() ? ", ...)" : ")", stderr);
    }
    std::fputs("\n", stderr);
    if (file.left_behind[0] != '\0') {
        std::fprintf(stderr, "%s: cannot remove the new file %s, which is left behind: %s\n",
                     file_name(file).data(), printable(file.left_behind.data()).data(),
                     file.left_behind_code.message().c_str());
    }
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
    return status_converted;
}

// Reads, converts and replaces the file; the one place that reports.
int convert(ParmFile& file) {
    FileHead head{};
    if (const Fault fault = read_old_parm_file(file, head)) {
        return report_failure(file, fault);
    }
    const std::span<const std::byte> read = std::span(head).first(file.head_count);
    if (is_new_layout(read, file.size)) {
        return report_success("The Parm file is already compatible.");
    }
    ParmImage image{};
    load_old_layout(image, read);
    convert_parm_image(image);
    if (const Fault fault = write_new_parm_file(file, new_layout_parts(image))) {
        return report_failure(file, fault);
    }
    // The new layout is in place; only its surviving a crash is in doubt.
    const Fault unsynced = sync_parm_directory(file);
    const int status = report_success("OK. You're in business. The Parm file is now compatible.");
    if (unsynced) {
        std::fprintf(stderr, "%s: warning: converted, but %s: %s\n", file_name(file).data(),
                     unsynced.what,
                     unsynced.code.message().c_str());
    }
    return status;
}

// A stop signal that came during the run ends the process once the file is dealt with: the
// file is then the old one or the new one, and the status tells that the run was stopped.
int run_conversion() {
    ParmFile file;
    for (Fault (*guard)() : {guard_standard_streams, hold_stop_signals}) {
        if (const Fault fault = guard()) {
            return report_failure(file, fault);
        }
    }
    const int status = convert(file);
    release_parm_file(file);
    if (const int signal = pending_stop()) {
        std::fflush(stdout);
        end_by_signal(signal);
    }
    return status;
}

}  // namespace
}  // namespace parmconv

int main() {
    return parmconv::run_conversion();
}
