#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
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

// The options that are set by being given.
struct Flag {
    std::string_view short_name;
    std::string_view long_name;
    bool Options::*member;
};

constexpr Flag flags[] = {
    {"-c", "--check", &Options::check},
    {"", "--json", &Options::json},
    {"-x", "--one-file-system", &Options::one_file_system},
    {"-h", "--help", &Options::help},
    {"", "--version", &Options::version},
};

bool take_directory(std::string_view text, Options& options, std::string& /*error*/) {
    options.directories.emplace_back(text);
    return true;
}

// The options that take a value: -X VALUE, -XVALUE, --NAME VALUE or --NAME=VALUE.
struct Valued {
    std::string_view short_name;
    std::string_view long_name;
    const char* missing;  // the error when no value follows
    bool (*take)(std::string_view value, Options& options, std::string& error);
};

constexpr Valued valued[] = {
    {"-d", "--directory", "--directory needs a directory", take_directory},
    {"-j", "--jobs", "--jobs needs a number", parse_jobs},
};

// The option that takes a value that arg is, if any; its value in arg, or none when the value is
// the next argument.
const Valued* valued_option(std::string_view arg, std::optional<std::string_view>& value) {
    for (const Valued& option : valued) {
        if (arg == option.short_name || arg == option.long_name) {
            value.reset();
            return &option;
        }
        if (arg.starts_with(option.long_name) && arg.size() > option.long_name.size() &&
            arg[option.long_name.size()] == '=') {
            value = arg.substr(option.long_name.size() + 1);
            return &option;
        }
        if (arg.starts_with(option.short_name)) {
            value = arg.substr(option.short_name.size());
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

const char* const usage_text =
    "Usage: parmconv-all [OPTION]... [DIR]...\n"
    "Convert the Parm file calparm.dat of every installation under each DIR, DIR itself\n"
    "included, from its old layout of 197 bytes to its new layout of 342 bytes, each exactly\n"
    "as parmconv run in its directory would. An installation is a directory that holds an\n"
    "entry named calparm.dat, ignoring letter case. No link to a directory is followed.\n"
    "\n"
    "  -c, --check            change nothing; tell what a run would do\n"
    "      --json             one JSON object per installation on standard output\n"
    "  -d, --directory=DIR    convert the installation in DIR too, searching nothing below\n"
    "                         it; DIR fails if it holds no Parm file\n"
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

bool parse_options(const std::vector<std::string>& arguments, Options& options,
                   std::string& error) {
    bool options_end = false;
    for (std::size_t k = 1; k < arguments.size(); ++k) {
        const std::string_view arg = arguments[k];
        const auto* flag = std::find_if(std::begin(flags), std::end(flags), [&](const Flag& f) {
            return arg == f.long_name || (!f.short_name.empty() && arg == f.short_name);
        });
        std::optional<std::string_view> value;
        bool good = true;
        if (options_end || arg.empty() || arg.front() != '-' || arg == "-") {
            options.roots.emplace_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else if (flag != std::end(flags)) {
            options.*(flag->member) = true;
        } else if (const Valued* option = valued_option(arg, value)) {
            if (!value && k + 1 < arguments.size()) {
                value = arguments[++k];
            }
            good = value ? option->take(*value, options, error) : (error = option->missing, false);
        } else {
            error = "unknown option '" + printable_text(arg) + "'";
            good = false;
        }
        if (!good) {
            return false;
        }
    }
    if (!options.help && !options.version && options.roots.empty() && options.directories.empty()) {
        error = "no directory given";
        return false;
    }
    if (options.jobs == 0) {
        options.jobs = default_jobs;
    }
    return true;
}

}  // namespace parmconv::all
