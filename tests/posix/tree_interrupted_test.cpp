// parmconv-all --backup and --restore killed at each system call in turn, then run again: the
// rerun ends with status 0 and the state the killed run would have reached, saying where it
// finished what the other left, and a preview in between foresees a run that succeeds; and a
// batch killed so, each name old or new.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "trace.hpp"
#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

// One call of the thread that converts: the jobs run in a thread of their own, and strace counts
// a call's occurrences (when=) in each thread apart.
struct JobCall {
    std::string name;
    int occurrence;  // in the converting thread
    std::string line;
};

// The calls that the thread which first names the Parm file makes from then on, and how many
// calls of each name the other threads made before it started (so that a kill at the same
// occurrence would end them first).
std::vector<JobCall> job_calls(const fs::path& trace, std::map<std::string, int>& before) {
    std::ifstream in(trace);
    const std::regex call_line(R"(^(\d+)\s+([a-z0-9_]+)\()");
    std::map<std::string, std::map<std::string, int>> seen;  // by thread, by name
    std::vector<JobCall> calls;
    std::string job;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call_line)) {
            continue;
        }
        const std::string thread = m[1];
        const int occurrence = ++seen[thread][m[2]];
        if (job.empty() && line.find("\"calparm.dat\"") != std::string::npos) {
            job = thread;
            for (const auto& [other, names] : seen) {
                for (const auto& [name, count] : names) {
                    if (other != job) {
                        before[name] = std::max(before[name], count);
                    }
                }
            }
        }
        if (!job.empty() && thread == job) {
            calls.push_back({m[2], occurrence, line});
        }
    }
    return calls;
}

// The calls of a job's memory and threads, which the walk's pace or a sanitizer's runtime makes
// more or fewer of from run to run: a kill there is one at the file call beside it.
bool unsteady(const std::string& call) {
    static const std::set<std::string> calls{"futex",          "madvise", "mmap", "munmap",
                                             "mprotect",       "brk",     "rseq", "set_robust_list",
                                             "rt_sigprocmask", "exit"};
    return calls.contains(call);
}

class Interrupted : public Traced<Tree> {
  protected:
    // Runs the program, killed by strace at that call of its job.
    [[nodiscard]] Outcome kill_at(const JobCall& call,
                                  const std::vector<std::string>& program) const {
        return run({under_strace({"-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                                  "inject=" + call.name +
                                      ":signal=SIGKILL:when=" + std::to_string(call.occurrence)},
                                 program),
                    root_});
    }

    // The command, its first run traced; the state before each run laid out by prepare.
    template <typename Prepare>
    void sweep(const std::vector<std::string>& command, Prepare prepare,
               const std::set<std::string>& finished_lines, const std::set<std::string>& names,
               const Bytes& file, const Bytes& backup) {
        std::vector<std::string> program{PARMCONV_ALL, "--jobs=1"};
        program.insert(program.end(), command.begin(), command.end());
        prepare();
        const fs::path trace = root_ / "trace";
        const Outcome traced = run({under_strace({"-o", trace}, program), root_});
        ASSERT_EQ(traced.status, 0) << traced.err;
        std::map<std::string, int> before;
        const std::vector<JobCall> calls = job_calls(trace, before);
        ASSERT_GE(calls.size(), 20U) << "the trace does not show the conversion";
        int killed_at = 0;
        int finishing = 0;
        int passed_over = 0;
        for (const JobCall& call : calls) {
            if (call.occurrence <= before[call.name] || unsteady(call.name)) {
                ++passed_over;  // another thread would be killed at that occurrence first, or none
                continue;
            }
            SCOPED_TRACE("killed at " + call.line);
            prepare();
            const Outcome killed = kill_at(call, program);
            ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
            std::vector<std::string> preview = program;
            preview.insert(preview.begin() + 2, "--check");
            const Outcome foreseen = run({preview, root_});
            EXPECT_EQ(foreseen.status, 0) << foreseen.out;
            const Outcome rerun = run({program, root_});
            EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
            EXPECT_EQ(listing(at("site")), names) << rerun.out;
            EXPECT_EQ(read_bytes(at("site/calparm.dat")), file);
            if (!backup.empty()) {
                EXPECT_EQ(read_bytes(at("site/calparm.dat.bak")), backup);
            }
            if (rerun.out.find("finished an interrupted run") != std::string::npos) {
                EXPECT_EQ(finished_lines.count(rerun.out), 1U) << rerun.out;
                EXPECT_NE(foreseen.out.find("would finish an interrupted run"), std::string::npos)
                    << foreseen.out;
                ++finishing;
            }
            ++killed_at;
        }
        EXPECT_GT(finishing, 0) << "no kill left a run to finish";
        std::cout << "[ KILLED   ] at " << killed_at << " calls (" << passed_over
                  << " passed over: made earlier by another thread, or of memory and threads); "
                  << finishing << " reruns finished what the killed run left\n";
    }
};

TEST_F(Interrupted, BackupKilledAtAnyCallIsFinishedByTheNextRun) {
    const auto prepare = [this] {
        fs::remove_all(at("site"));
        put_in_tree("site/calparm.dat", sample());
    };
    sweep({"--backup", "-d", "work/site"}, prepare,
          {"work/site: converted; backed up as calparm.dat.bak; finished an interrupted run\n",
           "work/site: already compatible; finished an interrupted run\n"},
          {"calparm.dat", "calparm.dat.bak"}, sample_converted(), sample());
}

TEST_F(Interrupted, RestoreKilledAtAnyCallIsFinishedByTheNextRun) {
    const auto prepare = [this] {
        fs::remove_all(at("site"));
        put_in_tree("site/calparm.dat", sample());
        ASSERT_EQ(convert_all({"--backup", "-d", "work/site"}).status, 0);
    };
    sweep({"--restore", "-d", "work/site"}, prepare,
          {"work/site: restored; from calparm.dat.bak; finished an interrupted run\n"},
          {"calparm.dat"}, sample(), {});
}

// A batch of three installations killed at each call of its job in turn: each name holds its
// old file or its new one, whole, whatever phase the batch was in, and a rerun converts what is
// left and settles what the killed run left beside them: all but an old file whose name its new
// one took, which it tells of, as a run of one installation does.
TEST_F(Interrupted, BatchKilledAtAnyCallLeavesEachNameOldOrNew) {
    const std::vector<std::string> sites{"s1", "s2", "s3"};
    const auto prepare = [&] {
        for (const std::string& site : sites) {
            fs::remove_all(at(site));
            put_in_tree(site + "/calparm.dat", sample());
        }
    };
    const std::vector<std::string> program{PARMCONV_ALL, "--jobs=1", "work"};
    prepare();
    const fs::path trace = root_ / "trace";
    ASSERT_EQ(run({under_strace({"-o", trace}, program), root_}).status, 0);
    std::map<std::string, int> before;
    const std::vector<JobCall> calls = job_calls(trace, before);
    ASSERT_GE(calls.size(), 60U) << "the trace does not show the batch";
    int killed_at = 0;
    for (const JobCall& call : calls) {
        if (call.occurrence <= before[call.name] || unsteady(call.name)) {
            continue;  // another thread would be killed at that occurrence first, or none
        }
        SCOPED_TRACE("killed at " + call.line);
        prepare();
        const Outcome killed = kill_at(call, program);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
        for (const std::string& site : sites) {
            const Bytes left = read_bytes(at(site + "/calparm.dat"));
            EXPECT_TRUE(left == sample() || left == sample_converted()) << site;
        }
        const Outcome rerun = run({program, root_});
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        for (const std::string& site : sites) {
            EXPECT_EQ(read_bytes(at(site + "/calparm.dat")), sample_converted()) << site;
            // Killed once the names were exchanged, the old file is left beside, its only copy,
            // and the rerun says so.
            std::set<std::string> left = listing(at(site));
            left.erase("calparm.dat");
            ASSERT_LE(left.size(), 1U) << rerun.out;
            if (!left.empty()) {
                EXPECT_EQ(read_bytes(at(site + "/" + *left.begin())), sample()) << *left.begin();
                EXPECT_NE(rerun.out.find("work/" + site + ": already compatible; " + *left.begin() +
                                         " is beside it, left by an earlier run\n"),
                          std::string::npos)
                    << rerun.out;
            }
        }
        ++killed_at;
    }
    std::cout << "[ KILLED   ] a batch of " << sites.size() << " at " << killed_at << " calls\n";
}

// A run killed midway has reported every installation it finished, its standard output a pipe,
// and so has its journal, whose account of the run has no end: each line leaves as its
// batch's renames are synced, and not before. Killed at the sixth rename, in its second batch of
// four, the run has renamed five files and reported the first batch's four.
TEST_F(Interrupted, KilledRunHasReportedAllItFinished) {
    constexpr int sites = 10;
    for (int k = 0; k < sites; ++k) {
        put_in_tree(std::string("s") + std::to_string(k) + "/calparm.dat", sample());
    }
    const Outcome killed =
        run({under_strace({"-o", "/dev/null", "-e", "trace=renameat2", "-e",
                           "inject=renameat2:signal=SIGKILL:when=6"},
                          {PARMCONV_ALL, "--jobs=1", "--batch=4", "--journal=journal", "work"}),
             root_});
    EXPECT_EQ(killed.signal, SIGKILL);
    const std::string journal = text_of(root_ / "journal");
    std::size_t converted = 0;
    std::size_t reported = 0;
    for (int k = 0; k < sites; ++k) {
        const std::string site = std::string("s") + std::to_string(k);
        const bool said = killed.out.find("work/" + site + ": converted\n") != std::string::npos;
        EXPECT_EQ(said, journal.find("{\"directory\": \"work/" + site +
                                     "\", \"outcome\": \"converted\"") != std::string::npos)
            << journal;
        if (read_bytes(at(site + "/calparm.dat")) == sample_converted()) {
            ++converted;
            reported += said ? 1 : 0;
        } else {
            EXPECT_FALSE(said) << site << " is not converted: " << killed.out;
            EXPECT_EQ(read_bytes(at(site + "/calparm.dat")), sample()) << site;
        }
    }
    EXPECT_EQ(converted, 5U);
    EXPECT_EQ(reported, 4U) << killed.out;
    EXPECT_EQ(lines_of(killed.out).size(), reported) << killed.out;
    EXPECT_EQ(lines_of(journal).size(), reported + 1) << journal;  // and the run's first
    EXPECT_EQ(journal.find("\"ended\""), std::string::npos) << journal;

    // The lock file it could not let go, named by the tree's identity, the next run removes,
    // over whatever tree (or another test's run, ending meanwhile, did).
    if (running_as_root()) {
        struct stat tree {};
        ASSERT_EQ(stat(work_.c_str(), &tree), 0);
        std::ostringstream name;
        name << "/run/parmconv/" << std::hex << tree.st_dev << "-" << tree.st_ino;
        EXPECT_EQ(convert_all({"-d", "work/s0"}).status, 0);
        EXPECT_FALSE(fs::exists(name.str())) << name.str();
    }
}

}  // namespace
