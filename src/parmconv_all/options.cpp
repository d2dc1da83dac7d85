#include "options.hpp"

#include <charconv>
#include <string_view>

#include "printable.hpp"

namespace parmconv::all {
namespace {

bool parse_jobs(std::string_view text, Options& options, std::string& error) {
    unsigned jobs = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    if (problem != std::errc{} || end != text.data() + text.size() || jobs == 0 ||
        jobs > most_jobs) {
        error = "--jobs takes a number from 1 to " + std::to_string(most_jobs) + ", not '" +
                printable_text(text) + "'";
        return false;
    }
    options.jobs = jobs;
    return true;
}

}  // namespace

const char* const usage_text =
    "Usage: parmconv-all [OPTION]... DIR...\n"
    "Convert the Parm file calparm.dat of every installation under each DIR, DIR itself\n"
    "included, from its old layout of 197 bytes to its new layout of 342 bytes, each exactly\n"
    "as parmconv run in its directory would. An installation is a directory that holds an\n"
    "entry named calparm.dat, ignoring letter case. No link to a directory is followed.\n"
    "\n"
    "  -c, --check            change nothing; tell what a run would do\n"
    "      --json             one JSON object per installation on standard output\n"
    "  -j, --jobs=N           convert N installations at once (default 8)\n"
    "  -x, --one-file-system  stay on each DIR's file system\n"
    "  -h, --help             show this help and end\n"
    "      --version          show the version and end\n"
    "\n"
    "Each installation is one line: DIR: converted, DIR: already compatible, DIR: would\n"
    "convert, or DIR: failed: REASON. The counts follow on standard error.\n"
    "Exit status: 0 if no installation failed, 1 if any failed (the others are converted all\n"
    "the same), 2 for a usage error (nothing is changed), 255 if standard output refused the\n"
    "report.\n";

bool parse_options(int argc, char** argv, Options& options, std::string& error) {
    bool options_end = false;
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (options_end || arg.empty() || arg.front() != '-' || arg == "-") {
            options.roots.push_back(argv[k]);
        } else if (arg == "--") {
            options_end = true;
        } else if (arg == "-c" || arg == "--check") {
            options.check = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "-x" || arg == "--one-file-system") {
            options.one_file_system = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg.starts_with("--jobs=")) {
            if (!parse_jobs(arg.substr(7), options, error)) {
                return false;
            }
        } else if (arg == "-j" || arg == "--jobs") {
            if (k + 1 == argc) {
                error = "--jobs needs a number";
                return false;
            }
            if (!parse_jobs(argv[++k], options, error)) {
                return false;
            }
        } else if (arg.starts_with("-j") && arg.size() > 2 && arg[1] != '-') {
            if (!parse_jobs(arg.substr(2), options, error)) {
                return false;
            }
        } else {
            error = "unknown option '" + printable_text(arg) + "'";
            return false;
        }
    }
    if (!options.help && !options.version && options.roots.empty()) {
        error = "no directory given";
        return false;
    }
    if (options.jobs == 0) {
        options.jobs = default_jobs;
    }
    return true;
}

}  // namespace parmconv::all
