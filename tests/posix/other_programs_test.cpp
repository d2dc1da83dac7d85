// Other programs at work on the Parm file during a run: one that holds a lock on it, or holds it
// open for writing or mapped writable; one that writes to it, through a mapping too, or empties
// it while the run is held in the middle; and a second run at once.
// Each is refused, and the file is left as the other program left it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "run_fixture.hpp"
#include "trace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

const std::string in_use = "calparm.dat: in use by another program";
const std::string changed = "calparm.dat: changed during the run";

class OtherPrograms : public ConversionRun {
  protected:
    // The run, held for a while after its new file is synced: the other program acts then.
    Running start_held() const {
        return start_held_after({"fsync", "", 1, "the new file's fsync"}, {PARMCONV_PROGRAM}, work_,
                                root_ / "held-trace");
    }
};

// A holder of any kind of lock, on any part of the file, or of the file open for writing, or
// mapped writable (whose stores change no time stamp): the run is refused at once, and runs
// again once the holder has gone.
class Holder : public OtherPrograms, public testing::WithParamInterface<const char*> {};

TEST_P(Holder, KeepsTheRunOff) {
    put("calparm.dat", sample());
    Running holder = start({{PARMCONV_HELPER, "hold", GetParam(), at("calparm.dat")}, work_});
    ASSERT_TRUE(wait_for_output(holder, "ready\n")) << holder.outcome.err;
    const auto before = snapshot(work_);
    expect_failure(convert(), in_use);
    EXPECT_EQ(snapshot(work_), before);

    kill(holder.pid, SIGTERM);
    finish(holder);
    expect_converted(convert());
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Holder,
                         testing::Values("flock-shared", "flock-exclusive", "lockf", "record-read",
                                         "ofd-read", "open-for-writing", "mapped-writable"),
                         [](const auto& row) {
                             std::string name = row.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Another program changes the file while the run is between reading it and replacing it: the
// run fails, and the other program's change is what the file holds.
TEST_F(OtherPrograms, KeepsAWriteMadeDuringTheRun) {
    if (!traceable) {
        GTEST_SKIP() << untraceable;
    }
    struct Change {
        const char* name;
        void (*make)(const fs::path& file);
        Bytes expected;
    };
    Bytes written = sample();
    written[0] = 'X';
    const Change changes[] = {
        {"a write",
         [](const fs::path& file) {
             const int fd = open(file.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);
             close(fd);
         },
         written},
        {"emptied", [](const fs::path& file) { ASSERT_EQ(truncate(file.c_str(), 0), 0); }, {}},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        put("calparm.dat", sample());
        Running run = start_held();
        change.make(at("calparm.dat"));
        expect_failure(finish(run), changed);
        EXPECT_EQ(read_bytes(at("calparm.dat")), change.expected);
        EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
    }
}

// A program that opens the file for writing while the run is held, and writes only once the run
// has ended: no time stamp changes before the rename, yet the write must not go to a file the
// run has replaced. The open breaks the run's lease (and waits for its end), so the run refuses.
TEST_F(OtherPrograms, KeepsAWriteByAProgramThatOpenedItDuringTheRun) {
    if (!traceable) {
        GTEST_SKIP() << untraceable;
    }
    put("calparm.dat", sample());
    Running run = start_held();
    const int fd = open(at("calparm.dat").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const Outcome outcome = finish(run);
    ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);
    close(fd);
    expect_failure(outcome, changed);
    Bytes written = sample();
    written[0] = 'X';
    EXPECT_EQ(read_bytes(at("calparm.dat")), written);
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

// Two runs at once in one directory: the second finds the file taken, the first converts it.
TEST_F(OtherPrograms, NeverConvertTwiceAtOnce) {
    if (!traceable) {
        GTEST_SKIP() << untraceable;
    }
    put("calparm.dat", sample());
    Running first = start_held();
    expect_failure(convert(), in_use);
    expect_converted(finish(first));
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
}

}  // namespace
