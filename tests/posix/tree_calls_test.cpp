// What parmconv-all asks of the system per installation, counted from strace's trace of a run
// over many: the jobs are woken once per installation handed over, not all at each, each
// installation's directory is listed once (by the walk, whose listing the conversion takes), and
// each file's extended attributes are listed once.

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
    }
    // Waking every job at each hand-over made some 70 a installation here.
    EXPECT_LT(counted["futex"], 10 * installations);
    // Each directory's listing, and the call that finds its end: each installation's, and a few
    // more (the tree's, the run's locks).
    EXPECT_LE(counted["getdents64"], 2 * installations + 8);
    // The old file's and the new file's.
    EXPECT_EQ(counted["flistxattr"], 2 * installations);
    EXPECT_EQ(read_bytes(at("s299/calparm.dat")), sample_converted());
}

}  // namespace
