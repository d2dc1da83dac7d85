// parmconv converts the Parm file "calparm.dat" in the current directory from its old layout of
// 197 bytes to its new layout of 342 bytes, in place, and says how it went: on standard output
// the message a user knows, on standard error the reason for a failure, and in the exit status
// the outcome for a script. Arguments are ignored and standard input is never read.

#include <cstdio>

#include "parm_file.hpp"
#include "parm_layout.hpp"

namespace parmconv {
namespace {

constexpr int status_converted = 0;
constexpr int status_failed = 1;
constexpr int status_unreported = 255;  // done, but standard output refused the message

// Tells a user at a terminal "Unable to open Parm file calparm.dat: REASON" on one line: the
// message on standard output, the rest on standard error.
int report_failure(const ParmFile& file, const Fault& fault) {
    std::fputs("Unable to open Parm file ", stdout);
    std::fflush(stdout);
    const char* name = file.name_count == 1 ? file.names[0].data() : parm_file_name.data();
    const char* separator = fault.what != nullptr && fault.code ? ": " : "";
    std::fprintf(stderr, "%s: %s%s%s", name, fault.what != nullptr ? fault.what : "", separator,
                 fault.code ? fault.code.message().c_str() : "");
    if (file.name_count > 1) {
        for (std::size_t k = 0; k < file.name_count && k < file.names.size(); ++k) {
            std::fprintf(stderr, "%s%s", k == 0 ? " (" : ", ", file.names.at(k).data());
        }
        std::fputs(file.name_count > file.names.size() ? ", ...)" : ")", stderr);
    }
    std::fputs("\n", stderr);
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

int run_conversion() {
    if (!guard_standard_streams()) {
        return status_failed;
    }
    ParmImage image{};
    ParmFile file;
    if (const Fault fault = read_old_parm_file(file, old_layout_parts(image))) {
        return report_failure(file, fault);
    }
    if (file.new_layout) {
        return report_success("The Parm file is already compatible.");
    }
    convert_parm_image(image);
    if (const Fault fault = write_new_parm_file(file, new_layout_parts(image))) {
        return report_failure(file, fault);
    }
    // The new layout is in place; only its surviving a crash is in doubt.
    const Fault unsynced = sync_parm_directory(file);
    const int status = report_success("OK. You're in business. The Parm file is now compatible.");
    if (unsynced) {
        std::fprintf(stderr, "%s: warning: converted, but %s: %s\n", file.names[0].data(),
                     unsynced.what, unsynced.code.message().c_str());
    }
    return status;
}

}  // namespace
}  // namespace parmconv

int main() {
    return parmconv::run_conversion();
}
