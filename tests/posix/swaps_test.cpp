// Names swapped in the attacker's directory while root's run goes on: once in each window
// between two system calls, widened by a delay, and by another process swapping as fast as it
// can; and the new file given to another file, or leased by its owner, before the run leases it.
// The victim never changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostile_directory.hpp"
#include "trace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

// The site's harmless layout, and the names the attacker swaps it with: calparm.dat is the
// site's link to its own file mine/real.dat, and each swap puts a link to the victim in the place
// of one step of the way.
struct Swap {
    const char* name;
    std::string directory;  // in the work directory
    std::string a;
    std::string b;
};

void PrintTo(const Swap& row, std::ostream* os) {
    *os << row.name;
}

class Swapped : public HostileDirectory, public testing::WithParamInterface<Swap> {
  protected:
    void lay_out() const {
        for (const auto& entry : fs::directory_iterator(work_)) {
            fs::remove_all(entry.path());
        }
        ASSERT_EQ(lchown(work_.c_str(), nobody, nobody), 0);
        directory("mine", nobody);
        file("mine/real.dat", nobody);
        link("mine/real.dat", "calparm.dat", nobody);
        link(victim_, "other", nobody);
        link(victim_, "mine/evil", nobody);
        directory("evil", nobody);
        link(victim_, "evil/real.dat", nobody);
    }

    // Gives the site's file its old content again, wherever the swapping has put it, and never
    // through a link; within a few seconds, however loaded the machine.
    void rewrite_site_file() const {
        const Bytes bytes = sample();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = open(at("mine/real.dat").c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
            if (fd >= 0) {
                const ssize_t put = write(fd, bytes.data(), bytes.size());
                close(fd);
                ASSERT_EQ(put, static_cast<ssize_t>(bytes.size()));
                return;
            }
        }
        FAIL() << "the site's file could not be written";
    }

    void swap(const Swap& s) const {
        const fs::path dir = work_ / s.directory;
        ASSERT_EQ(renameat2(AT_FDCWD, (dir / s.a).c_str(), AT_FDCWD, (dir / s.b).c_str(),
                            RENAME_EXCHANGE),
                  0);
    }
};

class SwappedInEachWindow : public Traced<Swapped> {};

// Each window between two calls, from the first look at the name to the removal of the old
// file's second name after the names were exchanged, widened by a delay, with the swap made in
// it.
TEST_P(SwappedInEachWindow, TheVictimNeverChanges) {
    ASSERT_NO_FATAL_FAILURE(lay_out());
    const fs::path trace = root_ / "trace";
    ASSERT_EQ(run({under_strace({"-o", trace}, {PARMCONV_PROGRAM}), work_}).status, 0);
    const std::vector<Call> calls = read_trace(trace);
    int windows = 0;
    int converted_runs = 0;
    for (std::size_t k = first_parm_call(calls); k < calls.size(); ++k) {
        SCOPED_TRACE("swapped after " + calls[k].line);
        ASSERT_NO_FATAL_FAILURE(lay_out());
        Running running = start_held_after(calls[k], {PARMCONV_PROGRAM}, work_, trace);
        const auto held = std::chrono::steady_clock::now();
        swap(GetParam());
        EXPECT_LT(std::chrono::steady_clock::now() - held, held_for / 2) << "swapped too late";
        const Outcome outcome = finish(running);
        EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.err;
        converted_runs += outcome.status == 0 ? 1 : 0;
        expect_victim_intact();
        ++windows;
        if (calls[k].name == "unlinkat") {  // the old file's second name, once replaced
            break;
        }
    }
    std::cout << "[ SWAPPED  ] in " << windows << " windows; " << converted_runs
              << " runs converted the site's file, the others failed\n";
}

// An unprivileged process swapping the names as fast as it can, for a bounded number of runs
// and a bounded time: a loaded machine makes fewer runs, never a failure.
TEST_P(Swapped, UnderConstantSwappingTheVictimNeverChanges) {
    ASSERT_NO_FATAL_FAILURE(lay_out());
    std::vector<std::string> argv = as_nobody("", PARMCONV_HELPER_FILE);
    const Swap& s = GetParam();
    argv.insert(argv.end(), {"swap", (work_ / s.directory).string(), s.a, s.b});
    Running swapper = start({argv, work_});
    ASSERT_TRUE(wait_for_output(swapper, "ready\n")) << swapper.outcome.err;
    std::array<int, 2> statuses{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int runs = 0;
    for (; runs < 200 && std::chrono::steady_clock::now() < deadline; ++runs) {
        ASSERT_NO_FATAL_FAILURE(rewrite_site_file());
        const Outcome outcome = convert();
        ASSERT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.err;
        ++statuses.at(static_cast<std::size_t>(outcome.status));
        expect_victim_intact();
    }
    kill(swapper.pid, SIGKILL);
    finish(swapper);
    EXPECT_GE(runs, 10) << "too few runs to tell anything";
    std::cout << "[ SWAPPED  ] " << runs << " runs: " << statuses[0] << " converted, "
              << statuses[1] << " failed\n";
}

// The new file in the attacker's directory, held between its making and its lease: its name is
// given to a file of the attacker's, or the attacker, whose file it copies and so owns, takes a
// write lease on it that it never lets go. The run refuses at once, and never puts at the name
// a file it did not make, not even for a moment.
class NewFileTaken : public Traced<HostileDirectory>,
                     public testing::WithParamInterface<const char*> {
  protected:
    // Starts the run, held as it opens the new file to lease it, and gives the new file's name.
    Running start_held_at_the_lease(std::string& new_name) const {
        const fs::path trace = root_ / "trace";
        const std::regex reopen(R"re(openat\(\d+, "(\.calparm\.dat\.[\w-]+)", O_RDONLY)re");
        EXPECT_EQ(
            run({under_strace({"-o", trace, "-e", "trace=openat"}, {PARMCONV_PROGRAM}), work_})
                .status,
            0);
        const std::vector<Call> calls = read_trace(trace);
        const auto call = std::find_if(calls.begin(), calls.end(), [&](const Call& c) {
            return std::regex_search(c.line, reopen);
        });
        if (call == calls.end()) {
            ADD_FAILURE() << "no reopening of the new file in the trace";
            return {};
        }
        file("calparm.dat", nobody);
        fs::remove(trace);
        Running running = start({under_strace({"-o", trace, "-e", "trace=openat,renameat2", "-e",
                                               "inject=openat:delay_enter=2000000:when=" +
                                                   std::to_string(call->occurrence)},
                                              {PARMCONV_PROGRAM}),
                                 work_});
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::smatch named;
        std::string text;
        while (!std::regex_search(text, named, reopen) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            text = text_of(trace);
        }
        EXPECT_FALSE(named.empty()) << "the run was never held at the new file's lease";
        new_name = named.empty() ? "" : named[1].str();
        return running;
    }
};

TEST_P(NewFileTaken, NeverReachesTheName) {
    ASSERT_EQ(lchown(work_.c_str(), nobody, nobody), 0);
    file("calparm.dat", nobody);
    std::string new_name;
    Running running = start_held_at_the_lease(new_name);
    ASSERT_FALSE(new_name.empty());
    std::vector<std::string> argv = as_nobody("", PARMCONV_HELPER_FILE);
    argv.insert(argv.end(), {"hold", "lease-write", at(new_name).string()});
    Running holder;
    if (std::string(GetParam()) == "leased") {
        holder = start({argv, work_});
        EXPECT_TRUE(wait_for_output(holder, "ready\n")) << holder.outcome.err;
    } else {
        file("planted", nobody);
        fs::rename(at("planted"), at(new_name));
    }
    const Outcome outcome = finish(running);
    if (holder.pid > 0) {
        kill(holder.pid, SIGKILL);
        finish(holder);
    }
    expect_failure(outcome, "calparm.dat: changed during the run");
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample());
    EXPECT_EQ(text_of(root_ / "trace").find("RENAME_EXCHANGE"), std::string::npos)
        << "the names were exchanged";
    expect_victim_intact();
}

INSTANTIATE_TEST_SUITE_P(Ways, NewFileTaken, testing::Values("swapped", "leased"),
                         [](const auto& row) { return std::string(row.param); });

const Swap swaps[] = {
    {"the_name", "", "calparm.dat", "other"},
    {"the_target", "mine", "real.dat", "evil"},
    {"a_directory_on_the_way", "", "mine", "evil"},
};

INSTANTIATE_TEST_SUITE_P(Names, Swapped, testing::ValuesIn(swaps),
                         [](const auto& row) { return std::string(row.param.name); });
INSTANTIATE_TEST_SUITE_P(Names, SwappedInEachWindow, testing::ValuesIn(swaps),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
