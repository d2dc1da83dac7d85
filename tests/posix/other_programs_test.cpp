// Other programs at work on the Parm file during a run: one that holds a lock on it, or holds it
// open for writing or mapped writable; one that writes to it, through a mapping too, or empties
// it while the run is held in the middle; and a second run at once.
// Each is refused, and the file is left as the other program left it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "run_fixture.hpp"
#include "trace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

const std::string in_use = "calparm.dat: in use by another program";
const std::string changed = "calparm.dat: changed during the run";

class OtherPrograms : public TracedRun {
  protected:
    // The run, held for a while after its new file is synced: the other program acts then.
    [[nodiscard]] Running start_held() const {
        return start_held_after({"fsync", "", 1, "the new file's fsync"}, {PARMCONV_PROGRAM}, work_,
                                root_ / "held-trace");
    }
};

// A holder of any kind of lock, on any part of the file, or of the file open for writing, or
// mapped writable (whose stores change no time stamp), or of a lease on it that it never lets
// go when asked (which would hold an open that waits for 45 s): the run is refused at once, and
// runs again once the holder has gone.
class Holder : public ConversionRun, public testing::WithParamInterface<const char*> {};

TEST_P(Holder, KeepsTheRunOff) {
    put("calparm.dat", sample());
    const auto before = snapshot(work_);  // a read of the file would wait for a lease itself
    Running holder = start({{PARMCONV_HELPER, "hold", GetParam(), at("calparm.dat")}, work_});
    ASSERT_TRUE(wait_for_output(holder, "ready\n")) << holder.outcome.err;
    expect_failure(convert(), in_use);

    kill(holder.pid, SIGTERM);
    finish(holder);
    EXPECT_EQ(snapshot(work_), before);
    expect_converted(convert());
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Holder,
                         testing::Values("flock-shared", "flock-exclusive", "lockf", "record-read",
                                         "ofd-read", "open-for-writing", "mapped-writable",
                                         "lease-read", "lease-write"),
                         [](const auto& row) {
                             std::string name = row.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Another program changes the file while the run is between reading it and replacing it: the
// run fails, and the other program's change is what the file holds.
TEST_F(OtherPrograms, KeepsAWriteMadeDuringTheRun) {
    struct Change {
        const char* name;
        void (*make)(const fs::path& file);
        Bytes expected;
    };
    Bytes written = sample();
    written[0] = 'X';
    const std::vector<Change> changes = {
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

// A program that opens the file for writing while the run is at its rename, and writes once the
// run has let go. As the names are about to be exchanged, its open waits on the run's lease on
// the old file, and the run gives the old file its name back before letting go, so the write
// reaches the file at the name and the run fails; once they are exchanged, it opens the new file,
// which the run leaves at the name, so the write reaches it and the run converts. The same for
// parmconv-all, whose jobs take the same path.
struct AtTheRename {
    const char* name;
    bool exchanged;  // the other program opens the file once the names are exchanged
    bool all;        // the run is parmconv-all's, of the work directory
};

void PrintTo(const AtTheRename& row, std::ostream* os) {
    *os << row.name;
}

class WriterAtTheRename : public OtherPrograms, public testing::WithParamInterface<AtTheRename> {};

TEST_P(WriterAtTheRename, FindsItsWriteInTheFileAtTheName) {
    const AtTheRename& row = GetParam();
    put("calparm.dat", sample());
    const std::vector<std::string> program =
        row.all ? std::vector<std::string>{PARMCONV_ALL, "--jobs", "1", "-d", work_.string()}
                : std::vector<std::string>{PARMCONV_PROGRAM};
    const fs::path trace = root_ / "rename-trace";
    Running run = row.exchanged ? start_held_after({"renameat2", "", 1, "the exchange"}, program,
                                                   work_, trace)
                                : start_held_before("renameat2", program, work_, trace);
    const int fd = open(at("calparm.dat").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const Outcome outcome = finish(run);
    ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);
    close(fd);
    Bytes written = row.exchanged ? sample_converted() : sample();
    written[0] = 'X';
    EXPECT_EQ(read_bytes(at("calparm.dat")), written);
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
    const std::string line = work_.string() + ": ";
    if (row.all) {
        EXPECT_EQ(outcome.out,
                  line + (row.exchanged ? "converted\n" : "failed: " + changed + "\n"));
        EXPECT_EQ(outcome.status, row.exchanged ? 0 : 1) << outcome.err;
    } else if (row.exchanged) {
        expect_converted(outcome);
    } else {
        expect_failure(outcome, changed);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterAtTheRename,
                         testing::Values(AtTheRename{"as_the_names_are_exchanged", false, false},
                                         AtTheRename{"once_they_are_exchanged", true, false},
                                         AtTheRename{"all_as_the_names_are_exchanged", false, true},
                                         AtTheRename{"all_once_they_are_exchanged", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// Where the system has no exchange of names, the new file is renamed over the name: a writer
// that opened the old file by the name just before, and waited on the run's lease, finds its
// write kept in the old file under the name the run gives, and the run says that it changed.
TEST_F(OtherPrograms, WithoutTheExchangeKeepsTheOldFileThatAWriterOpened) {
    put("calparm.dat", sample());
    const fs::path trace = root_ / "rename-trace";
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(held_for).count();
    Running run =
        test::start_held({"-o", trace.string(), "-e", "trace=renameat,renameat2", "-e",
                          "inject=renameat2:error=EINVAL", "-e",
                          "inject=renameat:delay_enter=" + std::to_string(micros) + ":when=1"},
                         "renameat(", {PARMCONV_ALL, "-d", work_.string()}, root_, trace,
                         "as it renamed the new file");
    const int fd = open(at("calparm.dat").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const Outcome outcome = finish(run);
    ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);
    close(fd);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
    std::string kept;
    for (const std::string& name : listing(work_)) {
        kept = name == "calparm.dat" ? kept : name;
    }
    ASSERT_FALSE(kept.empty()) << outcome.out;
    Bytes written = sample();
    written[0] = 'X';
    EXPECT_EQ(read_bytes(at(kept)), written);
    EXPECT_EQ(outcome.out, work_.string() + ": failed: " + changed +
                               "; calparm.dat: the name holds the new layout, and the old file, "
                               "with another program's changes, is kept as " +
                               kept + "\n");
}

// Where the file system has no leases, a writer that opened the file before the run is not seen
// until it writes: a write that leaves the size as it was, made once the names are exchanged, is
// seen by its time stamp, and the old file goes back to its name with it.
TEST_F(OtherPrograms, WithoutLeasesKeepsAWriteMadeOnceTheNamesAreExchanged) {
    put("calparm.dat", sample());
    const fs::path trace = root_ / "lease-trace";
    ASSERT_EQ(
        run({under_strace({"-o", trace, "-e", "trace=fcntl"}, {PARMCONV_PROGRAM}), work_}).status,
        0);
    const std::vector<Call> calls = read_trace(trace);
    const auto lease = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
        return call.line.find("F_SETLEASE") != std::string::npos;
    });
    ASSERT_NE(lease, calls.end());
    put("calparm.dat", sample());
    const int fd = open(at("calparm.dat").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(held_for).count();
    Running run = test::start_held(
        {"-o", trace.string(), "-e", "trace=fcntl,renameat2", "-e",
         "inject=fcntl:error=EINVAL:when=" + std::to_string(lease->occurrence), "-e",
         "inject=renameat2:delay_exit=" + std::to_string(micros) + ":when=1"},
        "(DELAYED)", {PARMCONV_PROGRAM}, work_, trace, "after the exchange");
    EXPECT_EQ(pwrite(fd, "X", 1, 0), 1);
    close(fd);
    expect_failure(finish(run), changed);
    Bytes written = sample();
    written[0] = 'X';
    EXPECT_EQ(read_bytes(at("calparm.dat")), written);
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

// A lease that another program never lets go fails its own installation at once, and holds up
// no other.
TEST_F(ConversionRun, ALeaseHolderHoldsUpNoOtherInstallation) {
    for (const char* site : {"leased", "free"}) {
        fs::create_directory(at(site));
        put(std::string(site) + "/calparm.dat", sample());
    }
    Running holder =
        start({{PARMCONV_HELPER, "hold", "lease-write", at("leased/calparm.dat")}, work_});
    ASSERT_TRUE(wait_for_output(holder, "ready\n")) << holder.outcome.err;
    const auto began = std::chrono::steady_clock::now();
    const Outcome outcome = run({{PARMCONV_ALL, work_.string()}, root_});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    kill(holder.pid, SIGTERM);
    finish(holder);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.out.find(at("leased").string() + ": failed: " + in_use + "\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find(at("free").string() + ": converted\n"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(read_bytes(at("leased/calparm.dat")), sample());
    EXPECT_EQ(read_bytes(at("free/calparm.dat")), sample_converted());
}

// Two runs at once in one directory: the second finds the file taken, the first converts it.
TEST_F(OtherPrograms, NeverConvertTwiceAtOnce) {
    put("calparm.dat", sample());
    Running first = start_held();
    expect_failure(convert(), in_use);
    expect_converted(finish(first));
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
}

}  // namespace
