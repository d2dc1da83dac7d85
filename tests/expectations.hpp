// What a run of parmconv must show, on every platform: its status and its messages, with the
// platform's line end. Included by each platform's run fixture, which defines the messages,
// line_end and its Outcome first.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test {

template <typename Outcome>
void expect_converted(const Outcome& outcome) {
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, decltype(outcome.status){0});
    EXPECT_EQ(outcome.out, converted_message);
    EXPECT_EQ(outcome.err, "");
}

template <typename Outcome>
void expect_failure(const Outcome& outcome, const std::string& reason) {
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, decltype(outcome.status){1});
    EXPECT_EQ(outcome.out, failure_message);
    EXPECT_EQ(outcome.err, reason + line_end);
}

}  // namespace test
