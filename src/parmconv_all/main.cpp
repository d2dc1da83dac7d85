// parmconv-all converts the Parm file of every installation under each directory given, in one
// process: it walks each tree on descriptors, and runs parmconv's own conversion from the
// directory of each installation it finds, several at once. One line per installation on
// standard output, the counts on standard error, and in the exit status the outcome.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conversion_run.hpp"
#include "options.hpp"
#include "parm_file.hpp"
#include "printable.hpp"
#include "process.hpp"
#include "report.hpp"
#include "tree_walk.hpp"

namespace parmconv::all {
namespace {

constexpr int status_done = 0;
constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_unreported = 255;

// An installation found and not yet converted.
struct Found {
    ParmDirectory directory;
    std::string path;
};

// What the walk and the jobs share: the installations waiting, a few at most, and the report.
struct Run {
    const Options& options;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Found> waiting;
    bool walked = false;
    Counts counts;
    bool progress = false;  // the counts on standard error's terminal, redrawn as the run goes
    bool shared_terminal = false;  // standard output is that terminal too
    bool shown = false;            // the counts are on the terminal's last line
    std::chrono::steady_clock::time_point drawn;
};

constexpr const char* erase_line = "\r\033[K";

// Prints a line of the report, and redraws the counts a few times a second; the lock is held.
void print(Run& run, const std::string& line) {
    if (run.shown && run.shared_terminal) {
        std::fputs(erase_line, stderr);
        run.shown = false;
    }
    std::fputs(line.c_str(), stdout);
    const auto now = std::chrono::steady_clock::now();
    if (run.progress && now - run.drawn >= std::chrono::milliseconds(250)) {
        run.drawn = now;
        std::fflush(stdout);
        std::fprintf(stderr, "%s%s", erase_line,
                     summary(run.counts, run.options.check, {}).c_str());
        run.shown = true;
    }
}

void convert(Run& run, Found& found, ParmWorkspace& space) {
    ParmFile file;
    const RunResult result = convert_parm_file(found.directory, run.options.check, file, space);
    close_directory(found.directory);
    const std::lock_guard hold(run.lock);
    print(run, result_line(found.path, file, result, run.options.json, run.counts));
}

// One job: converts the installations the walk finds until it is done.
void job(Run& run) {
    const auto space = std::make_unique<ParmWorkspace>();
    for (;;) {
        std::unique_lock hold(run.lock);
        run.changed.wait(hold, [&] { return !run.waiting.empty() || run.walked; });
        if (run.waiting.empty()) {
            return;
        }
        Found found = std::move(run.waiting.front());
        run.waiting.pop_front();
        run.changed.notify_all();
        hold.unlock();
        convert(run, found, *space);
    }
}

bool found_installation(void* context, ParmDirectory& directory, std::string_view path) {
    Run& run = *static_cast<Run*>(context);
    if (stop_pending()) {  // asked to stop: what was started is finished, no more begun
        close_directory(directory);
        return false;
    }
    std::unique_lock hold(run.lock);
    run.changed.wait(hold, [&] { return run.waiting.size() < run.options.jobs; });
    run.waiting.push_back({directory, std::string(path)});
    directory = {};
    run.changed.notify_all();
    return true;
}

void walk_failed(void* context, std::string_view path, const Fault& fault) {
    Run& run = *static_cast<Run*>(context);
    const std::lock_guard hold(run.lock);
    print(run, walk_failure_line(path, fault, run.options.json, run.counts));
}

int usage_error(const std::string& error) {
    std::fprintf(stderr, "parmconv-all: %s\nTry 'parmconv-all --help' for more.\n", error.c_str());
    return status_usage;
}

// Opens every directory given before anything changes, so that a wrong one changes nothing
// anywhere; on a fault, says which in error, and leaves those opened for the caller to close.
bool open_all(const std::vector<std::string>& paths, std::vector<ParmDirectory>& opened,
              std::string& error) {
    for (const std::string& path : paths) {
        opened.emplace_back();
        if (const Fault fault = open_tree_root(path.c_str(), opened.back())) {
            error = printable_text(path) + ": " + fault.code.message();
            return false;
        }
    }
    return true;
}

int convert_all(const Options& options) {
    std::vector<ParmDirectory> roots;
    std::vector<ParmDirectory> directories;
    std::string error;
    if (!open_all(options.roots, roots, error) ||
        !open_all(options.directories, directories, error)) {
        for (auto* opened : {&roots, &directories}) {
            for (ParmDirectory& directory : *opened) {
                close_directory(directory);
            }
        }
        return usage_error(error);
    }
    const bool progress = isatty(STDERR_FILENO) == 1;
    Run run{options, {}, {}, {}, false, {}, progress, progress && isatty(STDOUT_FILENO) == 1,
            false,   {}};
    std::vector<std::thread> jobs;
    for (unsigned k = 0; k < options.jobs; ++k) {
        jobs.emplace_back(job, std::ref(run));
    }
    const WalkSink sink{&run, found_installation, walk_failed};
    for (std::size_t k = 0; k < directories.size(); ++k) {
        if (!found_installation(&run, directories[k], options.directories[k])) {
            break;
        }
    }
    for (ParmDirectory& directory : directories) {
        close_directory(directory);  // those not taken by a job, if the run was stopped
    }
    for (std::size_t k = 0; k < roots.size(); ++k) {
        if (!stop_pending()) {
            walk_tree(roots[k], options.roots[k], options.one_file_system, sink);
        }
        close_directory(roots[k]);
    }
    {
        const std::lock_guard hold(run.lock);
        run.walked = true;
    }
    run.changed.notify_all();
    for (std::thread& running : jobs) {
        running.join();
    }
    if (run.shown) {
        std::fputs(erase_line, stderr);
    }
    const bool reported = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (!reported) {
        std::perror("parmconv-all: standard output");
    }
    std::fprintf(stderr, "%s\n", summary(run.counts, options.check, options.roots).c_str());
    if (!reported) {
        return status_unreported;
    }
    return run.counts.failed == 0 ? status_done : status_failed;
}

int run_all(int argc, char** argv) {
    if (const Fault fault = prepare_process()) {
        std::fprintf(stderr, "parmconv-all: %s\n", fault_text(fault).data());
        return status_failed;
    }
    Options options;
    std::string error;
    if (!parse_options(command_line_arguments(argc, argv), options, error)) {
        return usage_error(error);
    }
    if (options.help) {
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 ? status_done : status_unreported;
    }
    if (options.version) {
        std::puts("parmconv-all " PARMCONV_VERSION);
        return std::fflush(stdout) == 0 ? status_done : status_unreported;
    }
    return end_process(convert_all(options));
}

}  // namespace
}  // namespace parmconv::all

int main(int argc, char** argv) {
    return parmconv::all::run_all(argc, argv);
}
