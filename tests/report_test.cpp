// parmconv-all's lines for a directory it could not search, in both forms: the reason, its own
// or the system's, is always there, on every platform.

#include "report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

using parmconv::Fault;
using parmconv::all::Counts;
using parmconv::all::walk_failure_line;

struct WalkFailureCase {
    const char* name;
    Fault fault;
    bool json;
    std::string line;
};

void PrintTo(const WalkFailureCase& row, std::ostream* os) {
    *os << row.name;
}

class WalkFailure : public testing::TestWithParam<WalkFailureCase> {};

TEST_P(WalkFailure, SaysWhyAndCountsIt) {
    Counts counts;
    EXPECT_EQ(walk_failure_line("top/d", GetParam().fault, GetParam().json, counts),
              GetParam().line);
    EXPECT_EQ(counts.failed, 1U);
}

const Fault own_reason = Fault::said("refusing to enter it", "it is no longer a plain directory");
const Fault system_reason =
    Fault::system("cannot search it", std::make_error_code(std::errc::permission_denied));

const WalkFailureCase walk_failures[] = {
    {"its_own_reason", own_reason, false,
     "top/d: failed: refusing to enter it: it is no longer a plain directory\n"},
    {"its_own_reason_in_json", own_reason, true,
     "{\"directory\": \"top/d\", \"outcome\": \"failed\", \"reason\": \"refusing to enter it: it "
     "is no longer a plain directory\"}\n"},
    {"the_systems_reason", system_reason, false,
     "top/d: failed: cannot search it: Permission denied\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WalkFailure, testing::ValuesIn(walk_failures),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
