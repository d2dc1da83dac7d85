// parmconv-all converts the Parm file of every installation under each directory given, in one
// process: it opens every directory given, walks each tree on descriptors, hands each
// installation it finds to a few jobs that run parmconv's own conversion from its directory,
// and reports: one line per installation on standard output, the counts on standard error, and
// in the exit status the outcome.

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "conversion_run.hpp"
#include "file_claims.hpp"
#include "job_pool.hpp"
#include "journal.hpp"
#include "options.hpp"
#include "output.hpp"
#include "parm_file.hpp"
#include "printable.hpp"
#include "process.hpp"
#include "report.hpp"
#include "tree_lock.hpp"
#include "tree_walk.hpp"

namespace parmconv::all {
namespace {

constexpr int status_done = 0;
constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_unreported = 255;

int usage_error(const std::string& error) {
    say(error + "\nTry 'parmconv-all --help' for more.");
    return status_usage;
}

// Opens every directory given before anything changes, so that a wrong one changes nothing
// anywhere; on a fault, says which in error.
bool open_all(const std::vector<std::string>& paths, std::vector<ParmDirectory>& opened,
              std::string& error) {
    for (const std::string& path : paths) {
        opened.emplace_back();
        if (const Fault fault = open_tree_root(path.c_str(), opened.back())) {
            error = printable_text(path, backslash_separates) + ": " + fault_text(fault).data();
            return false;
        }
    }
    return true;
}

// Takes every directory given for this run alone, each once, in the order of their identities so
// that two runs given the same ones in other orders never wait on each other; on a fault, says
// which in error, and that --wait waits where another run holds it (and warns where this user's
// runs cannot be kept apart). The locks last as long as locks.
bool lock_all(const std::vector<std::pair<const ParmDirectory*, const std::string*>>& given,
              bool wait, WalkedDirectories& walked, std::vector<TreeLock>& locks,
              std::string& error) {
    if (const Fault unkept = tree_lock_place()) {
        say(std::string("warning: ") + fault_text(unkept).data());
    }
    std::map<FileId, std::pair<const ParmDirectory*, const std::string*>> by_id;
    for (const auto& [directory, path] : given) {
        FileId id;
        if (const Fault fault = directory_id(*directory, id)) {
            error = printable_text(*path, backslash_separates) + ": " + fault_text(fault).data();
            return false;
        }
        by_id.try_emplace(id, directory, path);
    }
    for (const auto& [id, directory] : by_id) {
        if (const Fault fault = lock_tree(*directory.first, wait, locks.emplace_back())) {
            const bool held = !fault.code;  // by another run, not refused by the system
            error = printable_text(*directory.second, backslash_separates) + ": " +
                    fault_text(fault).data() +
                    (held && !wait ? " (give --wait to wait for it)" : "");
            return false;
        }
        walked.locked.insert(id);
    }
    return true;
}

// How many installations are converted at once.
struct Jobs {
    unsigned jobs;
    unsigned batch;  // that each job takes together
};

// The jobs that the descriptor limit (raised as far as it may be) allows, at most those asked
// (0 for the default), then the batch each may take, as far as what is left allows: each job
// holds a few descriptors, each installation of its batch a few more, and so does each
// installation waiting for one. What was asked for and is not allowed is said; the defaults take
// what they may.
Jobs affordable_jobs(const Options& options, std::size_t given) {
    constexpr std::size_t per_job = 9;
    constexpr std::size_t per_installation = 5;
    const std::size_t reserve = 16 + 2 * given;  // the standard streams, the walk, the locks
    const std::size_t limit = descriptor_limit();
    const std::size_t left = limit > reserve + per_job ? limit - reserve : per_job;
    // A preview syncs nothing, a restore syncs each file alone, and so does a conversion where
    // a file system's sync cannot tell of a failed write: each takes its own.
    const bool alone = options.check || options.restore || !file_system_syncs_report_errors();
    const unsigned wanted = options.jobs != 0 ? options.jobs
                            : alone           ? default_jobs_alone
                                              : default_jobs;
    const unsigned wanted_batch = alone ? 1
                                  : options.batch != 0
                                      ? options.batch
                                      : std::clamp(default_in_flight / wanted, 1U, default_batch);
    const auto jobs = static_cast<unsigned>(std::min<std::size_t>(wanted, left / per_job));
    const std::size_t batch_room = (left - jobs * per_job) / (jobs * per_installation) + 1;
    const auto batch = static_cast<unsigned>(std::min<std::size_t>(wanted_batch, batch_room));
    if (options.jobs != 0 && jobs < wanted) {
        say(std::to_string(wanted) + " jobs need more descriptors than the limit of " +
            std::to_string(limit) + " allows: converting " + std::to_string(jobs) + " at once");
    } else if (options.batch != 0 && !alone && batch < wanted_batch) {
        say("batches of " + std::to_string(wanted_batch) +
            " need more descriptors than the limit of " + std::to_string(limit) +
            " allows: taking " + std::to_string(batch) + " together");
    }
    return {jobs, batch};
}

// Opens the journal, where one is given; says why not where it cannot be.
bool open_journal_given(const std::string& path, Journal& journal) {
    if (path.empty()) {
        return true;
    }
    if (const Fault fault = open_journal(path.c_str(), journal)) {
        say("the journal " + printable_text(path, backslash_separates) + ": " +
            fault_text(fault).data());
        return false;
    }
    return true;
}

Task task_of(const Options& options) {
    if (options.restore) {
        return options.check ? Task::check_restore : Task::restore;
    }
    return options.check ? Task::check : Task::convert;
}

// Converts a batch of installations found, and reports each; asked to stop, begins none.
void convert_batch(std::span<Found> batch, const Options& options, FileClaims& claims,
                   Output& output, ParmWorkspace& space) {
    if (stop_requested()) {
        return;
    }
    std::vector<BatchRun> runs;
    runs.reserve(batch.size());
    std::vector<std::string> held;  // the files taken until the batch is done
    for (Found& found : batch) {
        runs.push_back({&found.directory,
                        {options.check, options.restore, options.backup,
                         [&claims, &found, &held](const std::string& place, bool lasting,
                                                  std::string& taken_by) {
                             const bool taken = claims.take(place, found.path, taken_by);
                             if (taken && !lasting) {
                                 held.push_back(place);
                             }
                             return taken;
                         }},
                        {}});
    }
    convert_parm_files(runs, space);
    for (const std::string& place : held) {
        claims.let_go(place);
    }
    output.print_together(batch.size(), [&](std::size_t k, Counts& counts) {
        return result_line(batch[k].path, runs[k].result, counts);
    });
}

int convert_all(const Options& options) {
    std::vector<ParmDirectory> roots;
    std::vector<ParmDirectory> directories;
    std::string error;
    if (!open_all(options.roots, roots, error) ||
        !open_all(options.directories, directories, error)) {
        return usage_error(error);
    }
    std::vector<std::pair<const ParmDirectory*, const std::string*>> given;
    for (std::size_t k = 0; k < roots.size(); ++k) {
        given.emplace_back(&roots[k], &options.roots[k]);
    }
    for (std::size_t k = 0; k < directories.size(); ++k) {
        given.emplace_back(&directories[k], &options.directories[k]);
    }
    WalkedDirectories walked;
    std::vector<TreeLock> locks;
    if (!lock_all(given, options.wait, walked, locks, error)) {
        say(error);
        return status_failed;
    }
    // The journal is opened once the trees are this run's: a run that waits for another over the
    // same trees waits for its journal too.
    Journal journal;
    if (!open_journal_given(options.journal, journal)) {
        return status_failed;
    }
    Output output(task_of(options), options.json, std::move(journal), PARMCONV_VERSION);
    FileClaims claims;
    {
        // Each converted once, however often it is reached: a walk reaches each directory once,
        // so only a directory given as an installation may be reached again.
        std::set<FileId> given_installations;
        const Jobs jobs = affordable_jobs(options, given.size());
        JobPool pool(jobs.jobs, jobs.batch, [&](std::span<Found> batch, ParmWorkspace& space) {
            convert_batch(batch, options, claims, output, space);
        });
        // Asked to stop, the run finishes what it began and begins nothing more.
        for (std::size_t k = 0; k < directories.size() && !stop_requested(); ++k) {
            FileId id;
            if (directory_id(directories[k], id) || given_installations.insert(id).second) {
                pool.add({std::move(directories[k]), options.directories[k]});
            }
        }
        for (std::size_t k = 0; k < roots.size() && !stop_requested(); ++k) {
            TreeWalk walk(std::move(roots[k]), options.roots[k], options.one_file_system, walked);
            for (WalkStep step = walk.next(); step.kind != WalkStep::Kind::end && !stop_requested();
                 step = walk.next()) {
                if (step.kind != WalkStep::Kind::installation) {
                    output.print([&](Counts& counts) { return walk_line(step, counts); });
                } else if (!given_installations.contains(step.id)) {
                    pool.add({std::move(step.directory), std::move(step.path)});
                }
            }
        }
    }
    if (!output.finish(options.roots)) {
        return status_unreported;
    }
    return output.counts().any_failure() ? status_failed : status_done;
}

int run_all(int argc, char** argv) {
    if (Fault fault = prepare_process(); fault || (fault = answer_broken_leases())) {
        say(fault_text(fault).data());
        return status_failed;
    }
    Options options;
    std::string error;
    if (!parse_options(command_line_arguments(argc, argv), options, error)) {
        return usage_error(error);
    }
    if (options.help) {
        return show(usage_text()) ? status_done : status_unreported;
    }
    if (options.version) {
        return show("parmconv-all " PARMCONV_VERSION "\n") ? status_done : status_unreported;
    }
    return end_process(convert_all(options));
}

}  // namespace
}  // namespace parmconv::all

int main(int argc, char** argv) {
    return parmconv::all::run_all(argc, argv);
}
