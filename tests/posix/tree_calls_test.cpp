// What parmconv-all asks of the system per installation, counted from strace's trace of a run
// over many: the jobs are woken once per installation handed over, not all at each, each
// installation's directory is listed once (by the walk, whose listing the conversion takes) and
// by the walk itself, each file's extended attributes are listed once, and the new file is
// written by one call.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "trace.hpp"
#include "tree_fixture.hpp"

namespace {

using namespace test;

using TracedCalls = Traced<Tree>;

TEST_F(TracedCalls, FewPerInstallation) {
    constexpr int installations = 300;
    for (int k = 0; k < installations; ++k) {
        put_in_tree(std::string("s") + std::to_string(k) + "/calparm.dat", sample());
    }
    const Outcome outcome =
        run({under_strace({"-o", (root_ / "trace").string()}, {PARMCONV_ALL, "--jobs=32", "work"}),
             root_});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::map<std::string, int> counted;
    for (const Call& call : read_trace(root_ / "trace")) {
        ++counted[call.name];
        for (const char* request : {"F_GETFL", "F_DUPFD_CLOEXEC"}) {
            if (call.name == "fcntl" && call.line.find(request) != std::string::npos) {
                ++counted[request];
            }
        }
    }
    // Waking every job at each hand-over made some 70 a installation here.
    EXPECT_LT(counted["futex"], 10 * installations);
    // Each directory's listing, and the call that finds its end: each installation's, and a few
    // more (the tree's, the run's locks).
    EXPECT_LE(counted["getdents64"], 2 * installations + 8);
    // The old file's and the new file's.
    EXPECT_EQ(counted["flistxattr"], 2 * installations);
    // The walk lists each directory itself (fdopendir looks at it three times, F_GETFL among
    // them: the run's locks are listed so, once) and hands its own descriptor to the
    // installation found there; the conversion takes a copy of it.
    EXPECT_LE(counted["F_GETFL"], 1);
    EXPECT_LE(counted["F_DUPFD_CLOEXEC"], installations + 4);
    // The new file, written by one call.
    EXPECT_EQ(counted["writev"], installations);
    EXPECT_EQ(read_bytes(at("s299/calparm.dat")), sample_converted());
}

}  // namespace
