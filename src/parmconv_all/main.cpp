// parmconv-all converts the Parm file of every installation under each directory given, in one
// process: it opens every directory given, walks each tree on descriptors, hands each
// installation it finds to a few jobs that run parmconv's own conversion from its directory,
// and reports: one line per installation on standard output, the counts on standard error, and
// in the exit status the outcome.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "conversion_run.hpp"
#include "job_pool.hpp"
#include "options.hpp"
#include "output.hpp"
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

int usage_error(const std::string& error) {
    std::fprintf(stderr, "parmconv-all: %s\nTry 'parmconv-all --help' for more.\n", error.c_str());
    return status_usage;
}

// Opens every directory given before anything changes, so that a wrong one changes nothing
// anywhere; on a fault, says which in error.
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
        return usage_error(error);
    }
    Output output(options.check);
    {
        JobPool pool(options.jobs, [&](Found& found, ParmWorkspace& space) {
            ParmFile file;
            const RunResult result = convert_parm_file(found.directory, options.check, file, space);
            output.print([&](Counts& counts) {
                return result_line(found.path, file, result, options.json, counts);
            });
        });
        // Asked to stop, the run finishes what it began and begins nothing more.
        for (std::size_t k = 0; k < directories.size() && !stop_pending(); ++k) {
            pool.add({std::move(directories[k]), options.directories[k]});
        }
        for (std::size_t k = 0; k < roots.size() && !stop_pending(); ++k) {
            TreeWalk walk(std::move(roots[k]), options.roots[k], options.one_file_system);
            for (WalkStep step = walk.next(); step.kind != WalkStep::Kind::end && !stop_pending();
                 step = walk.next()) {
                if (step.kind == WalkStep::Kind::installation) {
                    pool.add({std::move(step.directory), std::move(step.path)});
                } else {
                    output.print([&](Counts& counts) {
                        return walk_failure_line(step.path, step.fault, options.json, counts);
                    });
                }
            }
        }
    }
    if (!output.finish(options.roots)) {
        return status_unreported;
    }
    return output.counts().failed == 0 ? status_done : status_failed;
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
