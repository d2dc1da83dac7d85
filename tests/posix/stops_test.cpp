// A run asked to stop (SIGTERM from a service manager, SIGHUP from a closed session, SIGINT from
// Ctrl-C) at each stage: it leaves the old file or the new one and nothing beside it, and ends
// by the signal, so that its status says it was stopped.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <set>
#include <string>

#include "run_fixture.hpp"
#include "trace.hpp"

namespace {

using namespace test;

struct Stop {
    const char* name;
    const char* call;  // the signal comes as this call is made, its first time
    bool converted;    // whether the rename was made all the same
};

void PrintTo(const Stop& row, std::ostream* os) {
    *os << row.name;
}

class Stopped : public TracedRun, public testing::WithParamInterface<std::tuple<Stop, int>> {};

TEST_P(Stopped, LeavesTheOldFileOrTheNewOneAndEndsByTheSignal) {
    const auto& [stop, signal] = GetParam();
    put("calparm.dat", sample());
    const std::string effect =
        std::string(stop.call) + ":signal=" + sigabbrev_np(signal) + ":when=1";
    const Outcome outcome = run(
        {under_strace({"-o", "/dev/null", "-e", "inject=" + effect}, {PARMCONV_PROGRAM}), work_});
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, signal) << outcome.err;
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
    if (stop.converted) {
        EXPECT_EQ(outcome.out, converted_message);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
    } else {
        EXPECT_EQ(outcome.out, failure_message);
        EXPECT_EQ(outcome.err,
                  std::string("calparm.dat: stopped by a signal: ") + strsignal(signal) + "\n");
        EXPECT_EQ(read_bytes(at("calparm.dat")), sample());
    }
}

const Stop stops[] = {
    {"while_it_is_read", "flock", false},
    {"once_the_new_file_is_written", "fsync", false},
    {"at_the_rename", "renameat2", true},
};

INSTANTIATE_TEST_SUITE_P(Stages, Stopped,
                         testing::Combine(testing::ValuesIn(stops),
                                          testing::Values(SIGTERM, SIGHUP, SIGINT)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    sigabbrev_np(std::get<1>(row.param));
                         });

}  // namespace
