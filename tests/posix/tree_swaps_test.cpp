// parmconv-all run by root over a tree in a directory another user owns, who swaps a directory
// of theirs with a link to a directory only root may enter: as fast as they can, and in the
// widest window. The Parm file there never changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "hostile_directory.hpp"
#include "trace.hpp"
#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

class TreeSwap : public HostileDirectory {
  protected:
    // The site's installation inst, and evil, its user's link to a directory of root's, guarded,
    // that holds an old Parm file: the two names the user swaps.
    void lay_out() {
        ASSERT_EQ(lchown(work_.c_str(), nobody, nobody), 0);
        directory("inst", nobody);
        file("inst/calparm.dat", nobody);
        guarded = root_ / "guarded";
        fs::create_directory(guarded);
        fs::permissions(guarded, fs::perms(0700));
        write_bytes(guarded / "calparm.dat", victim_bytes());
        link(guarded, "evil", nobody);
    }

    fs::path guarded;
};

// As fast as they can.

TEST_F(TreeSwap, NeverEntersALinkSwappedForADirectory) {
    ASSERT_NO_FATAL_FAILURE(lay_out());

    std::vector<std::string> argv = as_nobody("", PARMCONV_HELPER_FILE);
    argv.insert(argv.end(), {"swap", work_.string(), "inst", "evil"});
    Running swapper = start({argv, work_});
    ASSERT_TRUE(wait_for_output(swapper, "ready\n")) << swapper.outcome.err;
    int runs = 0;
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (; runs < 100 && std::chrono::steady_clock::now() < deadline; ++runs) {
        const Outcome outcome = run({{PARMCONV_ALL, work_}, root_});
        ASSERT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.err;
        ASSERT_EQ(read_bytes(guarded / "calparm.dat"), victim_bytes());
        refused += outcome.out.find("Not a directory") != std::string::npos ? 1 : 0;
    }
    kill(swapper.pid, SIGKILL);
    finish(swapper);
    EXPECT_GE(runs, 10);
    std::cout << "[ SWAPPED  ] " << runs << " runs; " << refused
              << " met the link where the directory had been, and refused it\n";
    EXPECT_EQ(read_bytes(guarded / "calparm.dat"), victim_bytes());
    EXPECT_EQ(listing(guarded), std::set<std::string>{"calparm.dat"});
}

class TracedTreeSwap : public Traced<TreeSwap> {};

// The same swap made in the widest window: after the listing that showed the directory and
// before it is opened. The walk meets the link there, and refuses it.
TEST_F(TracedTreeSwap, RefusesALinkSwappedInAfterTheListing) {
    ASSERT_NO_FATAL_FAILURE(lay_out());
    Running running = start_held_after({"getdents64", "", 1, "the first listing"},
                                       {PARMCONV_ALL, "--jobs=1", "work"}, root_, root_ / "trace");
    ASSERT_EQ(
        renameat2(AT_FDCWD, at("inst").c_str(), AT_FDCWD, at("evil").c_str(), RENAME_EXCHANGE), 0);
    const Outcome outcome = finish(running);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    // The listing showed inst as a directory and evil as a link: each is met as it now is.
    EXPECT_EQ(lines_of(outcome.out),
              (std::multiset<std::string>{
                  "work/inst: not searched: cannot search it: Not a directory",
                  "work/evil: not entered: it is a symbolic link to a directory"}));
    EXPECT_EQ(read_bytes(guarded / "calparm.dat"), victim_bytes());
    EXPECT_EQ(read_bytes(at("evil/calparm.dat")), sample());
}

}  // namespace
