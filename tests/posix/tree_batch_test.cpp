// parmconv-all's batches: the new files of a job's installations synced together, then each put
// at its name, then the renames synced together, while every file stays held and leased. Another
// program is never held up by a batch, a file changed before its rename keeps its name, and no
// line is told before its rename is durable.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "trace.hpp"
#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

class Batch : public Traced<Tree> {
  protected:
    const std::vector<std::string> sites_{"s1", "s2", "s3"};

    void lay_out() const {
        for (const std::string& site : sites_) {
            put_in_tree(site + "/calparm.dat", sample());
        }
    }

    // Whether every site holds a new file beside its Parm file: the batch's first phase is done.
    [[nodiscard]] bool new_files_written() const {
        return std::all_of(sites_.begin(), sites_.end(), [this](const std::string& site) {
            return listing(at(site)).size() == 2;
        });
    }
};

// A program that opens one installation's file for writing while the batch waits for its first
// sync goes on at once, though the run holds the file's lease: the run lets go of it and, at its
// turn, finds the file changed and leaves it at its name with what that program wrote. The
// other installations are converted. Were the lease kept, the open would wait for the batch's
// end.
TEST_F(Batch, ABrokenLeaseHoldsUpNoOtherProgram) {
    lay_out();
    const fs::path trace = root_ / "trace";
    Running running = start_held(
        {"-o", trace, "-e", "trace=syncfs", "-e", "inject=syncfs:delay_enter=4000000:when=1"},
        "syncfs(", {PARMCONV_ALL, "--jobs=1", "work"}, root_, trace, "as it synced its batch");
    ASSERT_TRUE(new_files_written()) << "the batch had not written its new files";
    const int fd = open(at("s2/calparm.dat").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // strace ends the sync's line once the delayed call returns.
    EXPECT_EQ(text_of(trace).find("DELAYED"), std::string::npos) << "the open waited for the batch";
    ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);
    close(fd);
    const Outcome outcome = finish(running);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(lines_of(outcome.out),
              (std::multiset<std::string>{"work/s1: converted",
                                          "work/s2: failed: calparm.dat: changed during the run",
                                          "work/s3: converted"}));
    Bytes written = sample();
    written[0] = 'X';
    EXPECT_EQ(read_bytes(at("s2/calparm.dat")), written);
    for (const std::string& site : sites_) {
        EXPECT_EQ(listing(at(site)), std::set<std::string>{"calparm.dat"}) << site;
        if (site != "s2") {
            EXPECT_EQ(read_bytes(at(site + "/calparm.dat")), sample_converted()) << site;
        }
    }
}

// The order of the calls: every new file is written before the first sync, every rename comes
// after it, and the lines come after the sync that follows the last rename, all in one write.
TEST_F(Batch, TellsNothingBeforeItsRenamesAreSynced) {
    lay_out();
    const fs::path trace = root_ / "trace";
    const Outcome outcome =
        run({under_strace({"-o", trace, "-e",
                           "trace=fsync,fdatasync,syncfs,renameat2,write,writev,pwrite64"},
                          {PARMCONV_ALL, "--jobs=1", "work"}),
             root_});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> order;  // the writes of new files as one, each line apart
    for (const Call& call : read_trace(trace)) {
        const bool writes =
            call.name == "write" || call.name == "writev" || call.name == "pwrite64";
        if (writes && call.first_arg == "2") {
            continue;  // the counts
        }
        const std::string step = !writes ? call.name : call.first_arg == "1" ? "line" : "write";
        if (step != "write" || order.empty() || order.back() != "write") {
            order.push_back(step);
        }
    }
    const std::vector<std::string> expected{"write",     "syncfs", "renameat2", "renameat2",
                                            "renameat2", "syncfs", "line"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(lines_of(outcome.out).size(), 3U) << outcome.out;  // written out at once
}

// The batch each job takes: 64 by default, fewer where many jobs are asked (2,048 in flight in
// all), as many as --batch asks; told by the syncs, two per batch on one file system.
TEST_F(Batch, TakesWhatTheDefaultOrBatchAllows) {
    struct Row {
        std::vector<std::string> options;
        std::size_t batches;
    };
    constexpr int sites = 130;
    for (const Row& row : {Row{{"--jobs=1"}, 3},   // 64, 64, 2
                           Row{{"--jobs=64"}, 5},  // 32 each: 32, 32, 32, 32, 2
                           Row{{"--jobs=1", "--batch=100"}, 2}}) {
        SCOPED_TRACE(testing::PrintToString(row.options));
        for (int k = 0; k < sites; ++k) {
            put_in_tree("site" + std::to_string(k) + "/calparm.dat", sample());
        }
        const fs::path trace = root_ / "trace";
        std::vector<std::string> program{PARMCONV_ALL};
        program.insert(program.end(), row.options.begin(), row.options.end());
        program.emplace_back("work");
        const Outcome outcome =
            run({under_strace({"-o", trace, "-e", "trace=syncfs"}, program), root_});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(read_trace(trace).size(), 2 * row.batches) << text_of(trace);
        fs::remove_all(work_);
    }
}

// Where the kernel's release cannot be told (so that a sync of a file system may tell of no
// failed write, as before Linux 5.8), each installation is converted alone, with the syncs of
// its own file and directory.
TEST_F(Batch, TakesEachAloneWhereASyncMayNotTellOfFailedWrites) {
    lay_out();
    const fs::path trace = root_ / "trace";
    const Outcome outcome = run({under_strace({"-o", trace, "-e", "trace=uname,fsync,syncfs", "-e",
                                               "inject=uname:error=ENOSYS"},
                                              {PARMCONV_ALL, "work"}),
                                 root_});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> calls;
    for (const Call& call : read_trace(trace)) {
        if (call.name != "uname") {  // traced, so that strace injects its failure
            calls.push_back(call.name);
        }
    }
    EXPECT_EQ(calls, std::vector<std::string>(6, "fsync")) << text_of(trace);
    for (const std::string& site : sites_) {
        EXPECT_EQ(read_bytes(at(site + "/calparm.dat")), sample_converted()) << site;
    }
}

// A sync of the batch that fails: the first, of the new files, fails each installation and
// leaves its old file at its name, nothing beside it; the second, of the renames, converts each
// with a warning that the rename may not survive a power failure.
TEST_F(Batch, SaysWhatAFailedSyncLeft) {
    struct Row {
        int sync;  // which of the batch's syncs fails
        const char* line;
        Bytes (*left)();
    };
    for (const Row& row :
         {Row{1, "failed: calparm.dat: cannot sync its file system: Input/output error", sample},
          Row{2,
              "converted; calparm.dat: warning: converted, but cannot sync its file system: "
              "Input/output error",
              sample_converted}}) {
        SCOPED_TRACE(row.sync);
        lay_out();
        const Outcome outcome =
            run({under_strace({"-o", "/dev/null", "-e", "trace=syncfs", "-e",
                               "inject=syncfs:error=EIO:when=" + std::to_string(row.sync)},
                              {PARMCONV_ALL, "--jobs=1", "work"}),
                 root_});
        std::multiset<std::string> lines;
        for (const std::string& site : sites_) {
            lines.insert("work/" + site + ": " + row.line);
            EXPECT_EQ(read_bytes(at(site + "/calparm.dat")), row.left()) << site;
            EXPECT_EQ(listing(at(site)), std::set<std::string>{"calparm.dat"}) << site;
        }
        EXPECT_EQ(lines_of(outcome.out), lines) << outcome.err;
    }
}

}  // namespace
