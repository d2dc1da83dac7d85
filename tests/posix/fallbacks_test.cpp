// What the system may lack or refuse without the run failing: a random pool not yet ready at early
// boot, a kernel without getrandom or the exchange of two names, a file system without extended
// attributes, leases, inode flags or the exchange of names, a lease refused for a moment after a
// writer's close (the kernel counting it still), and a small stack. Each call is made to answer as
// such a system does, by strace at its first occurrence (or its last), and the run still converts.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_fixture.hpp"
#include "trace.hpp"

namespace {

using namespace test;

struct Lack {
    const char* name;
    std::string call;  // a part of the call's line in a trace of a normal run
    std::string error;
    bool last = false;  // the last such call of the run, not the first
};

void PrintTo(const Lack& row, std::ostream* os) {
    *os << row.name;
}

class Lacking : public TracedRun, public testing::WithParamInterface<Lack> {};

TEST_P(Lacking, StillConverts) {
    put("calparm.dat", sample());
    const std::filesystem::path trace = root_ / "trace";
    ASSERT_EQ(run({under_strace({"-o", trace}, {PARMCONV_PROGRAM}), work_}).status, 0);
    const std::vector<Call> calls = read_trace(trace);
    const auto matches = [](const Call& c) {
        return c.line.find(GetParam().call) != std::string::npos;
    };
    auto call = std::find_if(calls.begin(), calls.end(), matches);
    ASSERT_NE(call, calls.end()) << "no " << GetParam().call << " in the trace";
    if (GetParam().last) {
        call = std::find_if(calls.rbegin(), calls.rend(), matches).base() - 1;
    }
    SCOPED_TRACE(call->line);

    put("calparm.dat", sample());
    const std::string inject = "inject=" + call->name + ":error=" + GetParam().error +
                               ":when=" + std::to_string(call->occurrence);
    expect_converted(
        run({under_strace({"-o", "/dev/null", "-e", inject}, {PARMCONV_PROGRAM}), work_}));
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

const Lack lacks[] = {
    {"random_pool_not_ready", "getrandom(", "EAGAIN"},
    {"no_getrandom", "getrandom(", "ENOSYS"},
    {"no_extended_attributes", "flistxattr(", "EOPNOTSUPP"},
    {"no_leases", "F_SETLEASE", "EINVAL"},
    {"leases_only_for_the_owner", "F_SETLEASE", "EACCES"},
    {"no_inode_flags", "FS_IOC_GETFLAGS", "ENOTTY"},
    {"no_project_id", "FS_IOC_FSGETXATTR", "ENOTTY"},
    {"no_exchange_of_names_on_the_file_system", "RENAME_EXCHANGE", "EINVAL"},
    {"no_exchange_of_names_in_the_kernel", "RENAME_EXCHANGE", "ENOSYS"},
    {"no_lease_on_the_new_file", "F_SETLEASE", "EINVAL", true},
    {"a_writer_counted_past_its_close", "F_SETLEASE", "EAGAIN"},
    {"the_new_files_writer_counted_past_its_close", "F_SETLEASE", "EAGAIN", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Lacking, testing::ValuesIn(lacks),
                         [](const auto& row) { return std::string(row.param.name); });

// The new file's name is asked for without waiting for the pool, which early at boot, on
// kernels before 5.4, could take minutes.
TEST_F(TracedRun, NeverWaitsForRandomness) {
    put("calparm.dat", sample());
    const std::filesystem::path trace = root_ / "trace";
    ASSERT_EQ(run({under_strace({"-o", trace, "-e", "trace=getrandom"}, {PARMCONV_PROGRAM}), work_})
                  .status,
              0);
    const std::vector<Call> calls = read_trace(trace);
    ASSERT_FALSE(calls.empty());
    for (const Call& call : calls) {
        EXPECT_NE(call.line.find("GRND_NONBLOCK"), std::string::npos) << call.line;
    }
}

// The new file, once complete, is opened again for its lease: where the system refuses that
// (here, as at the descriptor limit), the run says so, and keeps the old file.
TEST_F(TracedRun, SaysWhyTheNewFileCannotBeOpenedAgain) {
    put("calparm.dat", sample());
    const std::filesystem::path trace = root_ / "trace";
    ASSERT_EQ(
        run({under_strace({"-o", trace, "-e", "trace=openat"}, {PARMCONV_PROGRAM}), work_}).status,
        0);
    const std::vector<Call> calls = read_trace(trace);
    const auto again = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
        return call.line.find("\".calparm.dat.") != std::string::npos &&
               call.line.find("O_RDONLY") != std::string::npos;
    });
    ASSERT_NE(again, calls.end());
    put("calparm.dat", sample());
    const Outcome outcome =
        run({under_strace({"-o", "/dev/null", "-e", "trace=openat", "-e",
                           "inject=openat:error=EMFILE:when=" + std::to_string(again->occurrence)},
                          {PARMCONV_PROGRAM}),
             work_});
    expect_failure(outcome, "calparm.dat: cannot open the new file again: Too many open files");
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample());
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

// A stack limit of 32 KiB: no large buffer lives on the stack, so the run converts, again and
// again (where the stack starts varies from run to run).
TEST_F(ConversionRun, ConvertsWithA32KiBStack) {
    if (!traceable || sanitized) {
        GTEST_SKIP() << "the limit would bind the emulator or the sanitizers' runtime: run a "
                        "plain native build";
    }
    for (int k = 0; k < 20; ++k) {
        put("calparm.dat", sample());
        const Outcome outcome = run({{"prlimit", "--stack=32768", PARMCONV_PROGRAM}, work_});
        EXPECT_EQ(outcome.signal, 0);
        expect_converted(outcome);
        EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
    }
}

}  // namespace
