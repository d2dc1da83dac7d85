// Every system call of a conversion, made to fail in turn, and the process killed at each one.
// The promise under test: status 0 or 255 only with the exact new layout, any other outcome
// only with the exact old content, nothing left beside the file by a run that ends by itself
// but what its message names, and never a hang. strace learns the calls from a normal run and
// injects the faults.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "parm_bytes.hpp"
#include "program.hpp"
#include "trace.hpp"

namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Outcome;

using test::Call;

// The creation of the new file that replaces the named one, exclusive and private, and the
// exchange of names that puts it there, both in the directory held: the directory, the new
// file's name and, for the creation, its descriptor are the groups.
struct NewFileCalls {
    std::regex created;
    std::regex renamed;
};

NewFileCalls new_file_calls(const std::string& name) {
    const std::string escaped = std::regex_replace(name, std::regex(R"(\.)"), R"(\.)");
    return {std::regex(R"re(openat\((\d+), "(\.)re" + escaped +
                       R"re(\.[\w-]{6})", [A-Z_|]*O_EXCL[A-Z_|]*, 0600\) = (\d+))re"),
            std::regex(R"re(renameat2\((\d+), "(\.)re" + escaped + R"re(\.[\w-]{6})", \1, ")re" +
                       escaped + R"re(", RENAME_EXCHANGE\) = 0)re")};
}

const NewFileCalls parm_new_file = new_file_calls("calparm.dat");

// A sanitizer's runtime makes hundreds of calls of its own before the program starts, and does
// not survive faults in them, nor in the mappings of its allocator later: in such a build, only
// the program's own calls are swept, and not the memory mappings.
constexpr bool sweep_start_up = !test::sanitized;

bool swept(const std::string& call_name) {
    return sweep_start_up || (call_name != "mmap" && call_name != "munmap" &&
                              call_name != "mprotect" && call_name != "madvise");
}

// Errors worth injecting beyond EIO, by call.
const std::map<std::string, std::vector<std::string>> extra_errors = {
    {"write", {"ENOSPC"}}, {"pwrite64", {"ENOSPC"}}, {"writev", {"ENOSPC"}},
    {"fsync", {"ENOSPC"}}, {"openat", {"EACCES"}},   {"open", {"EACCES"}},
};

class FaultInjection : public testing::Test {
  protected:
    void SetUp() override {
        root_ = test::make_scratch_directory("parmconv-faults");
        work_ = root_ / "work";
        old_ = test::read_bytes(PARMCONV_SAMPLE);
        new_ = test::read_bytes(PARMCONV_SAMPLE_CONVERTED);
        calls_ = trace_normal_run();
    }

    void TearDown() override { fs::remove_all(root_); }

    // A fresh work directory holding the old file and nothing else.
    void reset() const {
        fs::remove_all(work_);
        fs::create_directory(work_);
        test::write_bytes(work_ / "calparm.dat", old_);
    }

    // Runs the program in the work directory under strace with the given options.
    [[nodiscard]] Outcome run_under_strace(const std::vector<std::string>& options,
                                           test::Stream streams = test::Stream::captured) const {
        return test::run(
            {test::under_strace(options, {PARMCONV_PROGRAM}), work_, streams, streams, streams});
    }

    [[nodiscard]] std::vector<Call> trace_normal_run() const {
        reset();
        const fs::path trace = root_ / "trace";
        const Outcome outcome = run_under_strace({"-o", trace});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return test::read_trace(trace);
    }

    [[nodiscard]] Outcome inject(const Call& call, const std::string& effect) const {
        reset();
        return run_under_strace(
            {"-o", "/dev/null", "-e", "trace=" + call.name, "-e",
             "inject=" + call.name + ":" + effect + ":when=" + std::to_string(call.occurrence)});
    }

    [[nodiscard]] std::size_t first_parm_call() const { return test::first_parm_call(calls_); }

    // The calls from the new file's creation to its rename: making it, giving it the old one's
    // metadata, and checking that the old one is still there as it was read. A fault in any of
    // them must fail the run, since the new file could not be trusted.
    [[nodiscard]] std::set<std::size_t> calls_making_new_file() const {
        std::set<std::size_t> making;
        for (std::size_t k = 0; k < calls_.size(); ++k) {
            if (std::regex_search(calls_[k].line, parm_new_file.created) || !making.empty()) {
                making.insert(k);
            }
            if (std::regex_search(calls_[k].line, parm_new_file.renamed)) {
                break;
            }
        }
        EXPECT_GE(making.size(), 10U) << "the trace does not show the new file being made";
        return making;
    }

    [[nodiscard]] Bytes parm_file() const { return test::read_bytes(work_ / "calparm.dat"); }

    [[nodiscard]] std::set<std::string> listing() const { return test::listing(work_); }

    // Before the program reaches the Parm file, a fault may also keep the loader or the runtime
    // from starting it at all, even by a crash: an injected brk error, say, is one the kernel
    // never returns, and the C library does not survive it. That counts as a failure.
    void expect_promise_kept(const Outcome& outcome, bool in_start_up) const {
        EXPECT_FALSE(outcome.timed_out);
        if (!in_start_up) {
            EXPECT_EQ(outcome.signal, 0);
        }
        const bool succeeded = outcome.status == 0 || outcome.status == 255;
        EXPECT_EQ(parm_file(), succeeded ? new_ : old_)
            << "status " << outcome.status << ", stderr: " << outcome.err;
        for (const std::string& name : listing()) {
            EXPECT_TRUE(name == "calparm.dat" ||
                        outcome.err.find(name + ", which is left behind") != std::string::npos)
                << name << " left behind, and the run said: " << outcome.err;
        }
    }

    fs::path root_;
    fs::path work_;
    Bytes old_;
    Bytes new_;
    std::vector<Call> calls_;
};

TEST_F(FaultInjection, EveryFailingCallKeepsTheFileWhole) {
    int injected = 0;
    int occurrences = 0;
    const std::size_t start = first_parm_call();
    const std::set<std::size_t> must_fail = calls_making_new_file();
    for (std::size_t k = sweep_start_up ? 0 : start; k < calls_.size(); ++k) {
        const Call& call = calls_[k];
        if (!swept(call.name)) {
            continue;
        }
        ++occurrences;
        std::vector<std::string> errors{"EIO"};
        if (const auto extra = extra_errors.find(call.name); extra != extra_errors.end()) {
            errors.insert(errors.end(), extra->second.begin(), extra->second.end());
        }
        for (const std::string& error : errors) {
            SCOPED_TRACE(error + " at " + call.line);
            const Outcome outcome = inject(call, "error=" + error);
            expect_promise_kept(outcome, k < start);
            if (must_fail.contains(k)) {
                EXPECT_EQ(outcome.status, 1);
                EXPECT_EQ(outcome.out, "Unable to open Parm file ");
            }
            // Converted all the same when only the sync after the rename failed, which a
            // power cut could undo: the run says so.
            if (k > *must_fail.rbegin() && call.name == "fsync") {
                EXPECT_EQ(outcome.status, 0);
                EXPECT_NE(outcome.err.find("calparm.dat: warning: converted, but cannot sync its "
                                           "directory: "),
                          std::string::npos)
                    << outcome.err;
            }
            ++injected;
        }
    }
    std::cout << "[ INJECTED ] " << injected << " faults at " << occurrences << " of the "
              << calls_.size() << " system call occurrences of a run\n";
}

// A read or write of a file interrupted before any byte moved is made again.
TEST_F(FaultInjection, InterruptedFileTransfersGoOn) {
    for (std::size_t k = first_parm_call(); k < calls_.size(); ++k) {
        const Call& call = calls_[k];
        if ((call.name == "read" || call.name == "write" || call.name == "writev") &&
            std::stoi(call.first_arg) > 2) {
            SCOPED_TRACE(call.line);
            const Outcome outcome = inject(call, "error=EINTR");
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(parm_file(), new_);
            EXPECT_EQ(listing(), std::set<std::string>{"calparm.dat"});
        }
    }
}

// Killed at any call, the file is old or new, never between; a new file may be left behind,
// and the next run converts the file or finds it converted, and removes the new file that a run
// stopped before the exchange left. Only the old file that a run stopped after the exchange left
// under its second name stays, as another program may have written it in the meantime.
TEST_F(FaultInjection, EveryCrashPointLeavesOldOrNewAndTheNextRunFinishes) {
    int crashes = 0;
    for (std::size_t k = first_parm_call(); k < calls_.size(); ++k) {
        SCOPED_TRACE("killed at " + calls_[k].line);
        const Outcome killed = inject(calls_[k], "signal=SIGKILL");
        EXPECT_FALSE(killed.timed_out);
        EXPECT_EQ(killed.signal, SIGKILL);
        const Bytes after_kill = parm_file();
        EXPECT_TRUE(after_kill == old_ || after_kill == new_);
        const std::set<std::string> left = listing();

        const Outcome rerun = test::run({{PARMCONV_PROGRAM}, work_});
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(parm_file(), new_);
        for (const std::string& name : listing()) {
            if (name != "calparm.dat") {
                EXPECT_EQ(left.count(name), 1U) << name;
                EXPECT_EQ(after_kill, new_) << name << " left by a run stopped before the exchange";
                EXPECT_EQ(test::read_bytes(work_ / name), old_) << name;
            }
        }
        ++crashes;
    }
    std::cout << "[ CRASHED  ] at " << crashes << " crash points\n";
}

// Started with descriptors 0 to 2 closed, the program occupies them before it opens any file,
// so that no message could ever be written into the Parm file or the new one.
TEST_F(FaultInjection, FilesNeverTakeTheStandardDescriptors) {
    reset();
    const fs::path trace = root_ / "closed-trace";
    const Outcome outcome =
        run_under_strace({"-o", trace, "-e", "trace=openat,fcntl"}, test::Stream::closed);
    EXPECT_EQ(outcome.status, 255);  // standard output refused the message
    EXPECT_EQ(parm_file(), new_);

    // From the program's first look at its standard descriptors on, only the descriptors that
    // occupy them may be 0 to 2.
    const std::regex guard(
        R"re(openat\(AT_FDCWD, "/", O_RDONLY\|O_PATH\|O_DIRECTORY\) = [0-2]$)re");
    const std::regex opened(R"re(openat\([^)]*\) = (\d+)$)re");
    bool guarded = false;
    int opens = 0;
    for (const Call& call : test::read_trace(trace)) {
        std::smatch m;
        guarded = guarded || call.line.find("fcntl(0, F_GETFD)") != std::string::npos;
        if (guarded && !std::regex_search(call.line, guard) &&
            std::regex_search(call.line, m, opened)) {
            EXPECT_GT(std::stoi(m[1]), 2) << call.line;
            ++opens;
        }
    }
    EXPECT_GE(opens, 4) << "the trace does not show the directory, the file and the new file";
}

// In a run that replaced the named file, the new file is created exclusively and private in the
// directory held, synced before it is renamed over the old one there, and that same directory is
// synced after the rename.
void expect_replaced_durably(const std::vector<Call>& calls, const std::string& name) {
    const auto [created, renamed] = new_file_calls(name);
    const std::regex opened_directory(
        R"re(openat\((\d+), "\.", [A-Z_|]*O_DIRECTORY[A-Z_|]*\) = (\d+))re");
    std::string directory;
    std::string temp;
    std::string temp_fd;
    std::string sync_fd;
    bool temp_synced = false;
    bool renamed_after_sync = false;
    bool directory_synced = false;
    for (const Call& call : calls) {
        std::smatch m;
        if (std::regex_search(call.line, m, created)) {
            directory = m[1];
            temp = m[2];
            temp_fd = m[3];
        } else if (call.name == "fsync" && !temp_fd.empty() && call.first_arg == temp_fd) {
            temp_synced = true;
        } else if (std::regex_search(call.line, m, renamed)) {
            EXPECT_EQ(m[1], directory);
            EXPECT_EQ(m[2], temp);
            renamed_after_sync = temp_synced;
            temp_fd.clear();
        } else if (renamed_after_sync && std::regex_search(call.line, m, opened_directory) &&
                   m[1] == directory) {
            sync_fd = m[2];
        } else if (call.name == "fsync" && !sync_fd.empty() && call.first_arg == sync_fd) {
            directory_synced = true;
        }
    }
    EXPECT_FALSE(temp.empty()) << "no exclusive, private new file in the trace";
    EXPECT_TRUE(renamed_after_sync) << "the new file was not synced before the rename";
    EXPECT_TRUE(directory_synced) << "the directory was not synced after the rename";
}

TEST_F(FaultInjection, NormalRunSyncsTheNewFileThenTheDirectory) {
    expect_replaced_durably(calls_, "calparm.dat");
}

// Through a link, the new file is made, renamed and synced in the target's directory.
TEST_F(FaultInjection, LinkRunSyncsTheTargetsDirectory) {
    reset();
    fs::create_directory(work_ / "data");
    fs::rename(work_ / "calparm.dat", work_ / "data" / "real.dat");
    fs::create_symlink("data/real.dat", work_ / "calparm.dat");
    const fs::path trace = root_ / "link-trace";
    const Outcome outcome = run_under_strace({"-o", trace});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(test::read_bytes(work_ / "data" / "real.dat"), new_);
    expect_replaced_durably(test::read_trace(trace), "real.dat");
}

}  // namespace
