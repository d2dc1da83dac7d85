/*
 * Turns the program's arguments into an Options and holds the help text. parse_options lets
 * getopt_long walk a copy of the arguments and hands each result to take, which stores it or puts
 * a message in error. What follows "--" is collected after the walk, and only then are the options
 * checked against each other. getopt keeps its place in process-wide variables, so two threads
 * must not parse at once.
 */
#include "options.hpp"

#include <getopt.h>

#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "printable.hpp"

namespace parmconv::all {
namespace {

// These codes start above the value of any option letter, so take can switch on both kinds
// together.
constexpr int json_option = 256;  // the long options without a short one
constexpr int version_option = 257;
constexpr int restore_option = 258;
constexpr int journal_option = 259;
constexpr int batch_option = 260;

// getopt_long reads up to the entry of nulls, so that one must stay last. It also takes a prefix
// that fits one entry: --r means --restore, while --ba fits both --backup and --batch and is
// refused. A new option also needs a case in take and a line in usage_text, and a short one its
// letter in short_options.
constexpr std::array<option, 13> long_options{{
    {"check", no_argument, nullptr, 'c'},
    {"backup", no_argument, nullptr, 'b'},
    {"restore", no_argument, nullptr, restore_option},
    {"wait", no_argument, nullptr, 'w'},
    {"json", no_argument, nullptr, json_option},
    {"journal", required_argument, nullptr, journal_option},
    {"directory", required_argument, nullptr, 'd'},
    {"jobs", required_argument, nullptr, 'j'},
    {"batch", required_argument, nullptr, batch_option},
    {"one-file-system", no_argument, nullptr, 'x'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
}};

// Options and directories in the order given ("-"), a missing value told apart (":").
constexpr const char* short_options = "-:bcd:j:whx";

// The number an option takes, from 1 to most.
bool parse_count(std::string_view text, const char* name, unsigned most, unsigned& count,
                 std::string& error) {
    unsigned given = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), given);
    // from_chars skips no blanks, takes no plus sign, stops at the first character that is not a
    // digit and reports a number too large for unsigned. So "8x" ends before the x and is refused.
    // Zero is refused because 0 in Options means that the option was not given.
    if (problem != std::errc{} || end != text.data() + text.size() || given == 0 || given > most) {
        error = std::string(name) + " takes a number from 1 to " + std::to_string(most) +
                ", not '" + printable_text(text) + "'";
        return false;
    }
    // Stored only after the checks, so a refused number leaves count as it was.
    count = given;
    return true;
}

// Why getopt refused an option: a long one given a value it takes none of, a long one it does
// not know (both by their text), or a letter it does not know (in a cluster of them, optopt).
std::string unknown_option(std::string_view given) {
    if (given.starts_with("--")) {
        const std::string_view name = given.substr(0, given.find('='));
        // For "--json=1" the name is shorter than what was given and optopt holds that option's
        // code, so the value is the mistake. For "--nope=1" optopt is 0: the name itself is
        // unknown.
        return name.size() < given.size() && optopt != 0
                   ? printable_text(name) + " does not take a value"
                   : "unknown option '" + printable_text(name) + "'";
    }
    return "unknown option '" + std::string{'-', static_cast<char>(optopt)} + "'";
}

// Takes one option, or a directory to search (1); false on a usage error, said in error.
bool take(int got, const char* value, const char* given, Options& options, std::string& error) {
    // A repeated --journal, --jobs or --batch replaces the earlier value, while directories add
    // up. value is read only for 1 and for options that take one, where getopt_long has set it.
    switch (got) {
        case 1:
            options.roots.emplace_back(value);
            return true;
        case 'c':
            options.check = true;
            return true;
        case 'b':
            options.backup = true;
            return true;
        case restore_option:
            options.restore = true;
            return true;
        case 'w':
            options.wait = true;
            return true;
        case json_option:
            options.json = true;
            return true;
        case 'd':
            options.directories.emplace_back(value);
            return true;
        case journal_option:
            options.journal = value;
            return true;
        case 'j':
            return parse_count(value, "--jobs", most_jobs, options.jobs, error);
        case batch_option:
            return parse_count(value, "--batch", most_batch, options.batch, error);
        case 'x':
            options.one_file_system = true;
            return true;
        case 'h':
            options.help = true;
            return true;
        case version_option:
            options.version = true;
            return true;
        case ':':
            // optopt holds the code of the option whose value is missing. --jobs is what remains
            // after the other three, so a new option with a value needs its own test here.
            error = optopt == 'd'              ? "--directory needs a directory"
                    : optopt == journal_option ? "--journal needs a file"
                    : optopt == batch_option   ? "--batch needs a number"
                                               : "--jobs needs a number";
            return false;
        default:
            error = unknown_option(given);
            return false;
    }
}

}  // namespace

std::string usage_text() {
    // The defaults come from the constants in options.hpp and follow a change there; the other
    // numbers and the list of options are plain text, to be changed by hand.
    return "Usage: parmconv-all [OPTION]... [DIR]...\n"
           "Convert the Parm file calparm.dat of every installation under each DIR, DIR itself\n"
           "included, from its old layout of 197 bytes to its new layout of 342 bytes, each "
           "exactly\n"
           "as parmconv run in its directory would. An installation is a directory that holds an\n"
           "entry named calparm.dat, ignoring letter case. No link to a directory is followed.\n"
           "\n"
           "  -c, --check            change nothing; tell what a run would do\n"
           "  -b, --backup           keep each file replaced beside it, as calparm.dat.bak\n"
           "      --restore          put each calparm.dat.bak back over the file it was converted\n"
           "                         to, if that is unchanged since\n"
           "      --json             one JSON object per line on standard output\n"
           "      --journal=FILE     append each line, as a JSON object, to FILE as it ends,\n"
           "                         between a line for the run's start and one for its end\n"
           "  -d, --directory=DIR    convert the installation in DIR too, searching nothing below\n"
           "                         it; DIR fails if it holds no Parm file\n"
           "  -j, --jobs=N           convert N installations at once (default " +
           std::to_string(default_jobs) + "; " + std::to_string(default_jobs_alone) +
           " where each is\n"
           "                         taken alone: --check, --restore, Windows, Linux before "
           "5.8)\n"
           "      --batch=N          let each job take up to N installations together, whose new\n"
           "                         files, and then renames, are synced at once (default " +
           std::to_string(default_batch) +
           ",\n"
           "                         fewer where jobs are many: " +
           std::to_string(default_in_flight) +
           " in all)\n"
           "  -w, --wait             wait for another run that is converting a DIR, rather than "
           "end\n"
           "  -x, --one-file-system  stay on each DIR's file system\n"
           "  -h, --help             show this help and end\n"
           "      --version          show the version and end\n"
           "\n"
           "Each installation is one line: DIR: converted, already compatible, would convert,\n"
           "restored, would restore, no backup to restore, or failed: REASON; a directory not\n"
           "searched or not entered is one line too. The counts follow on standard error.\n"
           "Exit status: 0 if no installation failed, 1 if any failed or a directory could not be\n"
           "searched (the others are converted all the same) or another run holds a DIR, 2 for a\n"
           "usage error (nothing is changed), 255 if standard output refused the report.\n";
}

bool parse_options(const std::vector<std::string>& arguments, Options& options,
                   std::string& error) {
    std::vector<std::string> copies(arguments);  // getopt may reorder what it is given
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    // argv points into the strings of copies, so copies must not grow or have its strings changed
    // in size from here on.
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    // Ends argv as getopt expects; argc is counted from copies and leaves this entry out.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(copies.size());
    // Keeps getopt from printing messages of its own; the caller gets them in error.
    opterr = 0;
    optind = 0;  // from the start, as for a new program
    for (int got = 0; (got = getopt_long(argc, argv.data(), short_options, long_options.data(),
                                         nullptr)) != -1;) {
        // The first error ends the walk, with the options before it already stored, so options is
        // only partly filled after false.
        if (!take(got, optarg, argv.at(static_cast<std::size_t>(optind - 1)), options, error)) {
            return false;
        }
    }
    // With "-- -x" the walk ends with optind at "-x", which becomes a directory to search here,
    // not an option.
    for (int k = optind; k < argc; ++k) {  // after "--"
        options.roots.emplace_back(argv.at(static_cast<std::size_t>(k)));
    }
    // A directory given by -d is enough without a tree to search. --help and --version lift this
    // one demand only: --help --jobs=0 has already failed above.
    if (!options.help && !options.version && options.roots.empty() && options.directories.empty()) {
        error = "no directory given";
        return false;
    }
    if (options.backup && options.restore) {
        error = "--backup and --restore go one at a time";
        return false;
    }
    return true;
}

}  // namespace parmconv::all
