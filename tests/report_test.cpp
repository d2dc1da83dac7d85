// parmconv-all's lines, from a table: for a directory the walk did not search or enter, whose
// reason, its own or the system's, is always there; and for an installation, with what was
// noted beside its outcome. In both forms, the JSON object holding the line for people too.

#include "report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace {

using parmconv::Fault;
using parmconv::WalkStep;
using parmconv::all::Counts;
using parmconv::all::ReportLine;

// One row of the walk table: kind and why go into a WalkStep, and json picks which of the two
// forms walk_line returns is compared with line. The text and the JSON of one step are therefore
// separate rows.
struct WalkLineCase {
    const char* name;
    WalkStep::Kind kind;
    Fault why;
    bool json;
    // The whole expected output, with its closing newline; the rows of ResultLineCase leave the
    // newline out and the test adds it.
    std::string line;
};

// GoogleTest finds this by the argument's namespace, so it has to stay in the same one as the row
// type; a failing case then shows its name instead of the raw bytes of the row.
void PrintTo(const WalkLineCase& row, std::ostream* os) {
    *os << row.name;
}

class WalkLine : public testing::TestWithParam<WalkLineCase> {};

// Counts starts afresh for each row, so a single call must leave exactly one of the two counters
// at 1 and the other at 0.
TEST_P(WalkLine, SaysWhyAndCountsIt) {
    Counts counts;
    WalkStep step;
    step.kind = GetParam().kind;
    // NOLINTNEXTLINE(misc-misleading-bidirectional): the escape is the case
    step.path = "top/d\xe2\x80\xae";
    step.why = GetParam().why;
    const ReportLine line = walk_line(step, counts);
    EXPECT_EQ(GetParam().json ? line.json : line.text, GetParam().line);
    EXPECT_EQ(counts.not_searched, GetParam().kind == WalkStep::Kind::not_searched ? 1U : 0U);
    EXPECT_EQ(counts.not_entered, GetParam().kind == WalkStep::Kind::not_entered ? 1U : 0U);
    // A directory not entered is counted but is no failure; only one not searched makes
    // any_failure() true.
    EXPECT_EQ(counts.any_failure(), GetParam().kind == WalkStep::Kind::not_searched);
}

// The two parts are joined with a colon in the expected lines. These constants are copied into
// walk_lines, so they must stay above it: objects at namespace scope in one source file are
// initialised from top to bottom.
const Fault own_reason = Fault::said("refusing to enter it", "it is no longer a plain directory");
const Fault system_reason =
    Fault::system("cannot search it", std::make_error_code(std::errc::permission_denied));
const Fault link = Fault::said("it is a symbolic link to a directory");

const WalkLineCase walk_lines[] = {
    {"its_own_reason", WalkStep::Kind::not_searched, own_reason, false,
     "top/d\\u202e: not searched: refusing to enter it: it is no longer a plain directory\n"},
    {"its_own_reason_in_json", WalkStep::Kind::not_searched, own_reason, true,
     "{\"directory\": \"top/d\\u202e\", \"outcome\": \"not-searched\", \"reason\": \"refusing to "
     "enter it: it is no longer a plain directory\", \"line\": \"top/d\\\\u202e: not searched: "
     "refusing to enter it: it is no longer a plain directory\"}\n"},
    {"the_systems_reason", WalkStep::Kind::not_searched, system_reason, false,
     "top/d\\u202e: not searched: cannot search it: Permission denied\n"},
    {"a_link_not_entered", WalkStep::Kind::not_entered, link, false,
     "top/d\\u202e: not entered: it is a symbolic link to a directory\n"},
};

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WalkLine, testing::ValuesIn(walk_lines),
                         [](const auto& row) { return std::string(row.param.name); });

// An installation's run, and the line that tells it.
struct ResultLineCase {
    const char* name;
    parmconv::Outcome outcome;
    std::string backup;    // the backup kept or put back
    std::string leftover;  // a new file of an earlier run beside it
    std::uint64_t size;    // of the file when it was read
    std::string line;
    // Starts with the outcome's quoted value, because the test puts it straight after the
    // "outcome" key.
    std::string json;       // its object's outcome and fields, between the directory and the line
    bool finished = false;  // it finished what an interrupted run left
};

void PrintTo(const ResultLineCase& row, std::ostream* os) {
    *os << row.name;
}

class ResultLine : public testing::TestWithParam<ResultLineCase> {};

TEST_P(ResultLine, TellsTheOutcomeAndWhatWasNoted) {
    const ResultLineCase& row = GetParam();
    parmconv::RunResult result;
    parmconv::FileFindings& file = result.file;
    file.name_count = 1;
    // 11 is the length of calparm.dat. This copy, like the two below, writes no terminator and
    // does not check the array's size, so a name in a row must fit its array.
    std::string_view("calparm.dat").copy(file.names[0].data(), 11);
    row.backup.copy(file.backup.data(), row.backup.size());
    row.leftover.copy(file.earlier_new_file.data(), row.leftover.size());
    file.size = row.size;
    result.outcome = row.outcome;
    // Derived from the size, so a row cannot contradict itself: 100 is short, 197 is the smallest
    // size that is not.
    result.short_file = row.size < 197;
    if (row.outcome == parmconv::Outcome::same_file) {
        file.same_as = "top/other";
    }
    file.finished_interrupted = row.finished;
    result.previewed = row.outcome == parmconv::Outcome::would_convert;
    Counts counts;
    const ReportLine line = result_line("top/site", result, counts);
    EXPECT_EQ(line.text, row.line + "\n");
    // A directory whose file is the same as another's adds nothing to the number of installations.
    EXPECT_EQ(counts.installations(), row.outcome == parmconv::Outcome::same_file ? 0U : 1U);
    std::string json_line;  // the line for people, as a JSON string holds it
    // Only backslashes are escaped here, so a row whose line held a quote or a control character
    // would need more.
    for (const char c : row.line) {
        json_line += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    // For the row "converted" this gives {"directory": "top/site", "outcome": "converted", "file":
    // "calparm.dat", "line": "top/site: converted"} and a newline.
    EXPECT_EQ(line.json, R"({"directory": "top/site", "outcome": )" + row.json + R"(, "line": ")" +
                             json_line + "\"}\n");
}

using parmconv::Outcome;

const ResultLineCase result_lines[] = {
    {"converted", Outcome::converted, "", "", 197, "top/site: converted",
     R"("converted", "file": "calparm.dat")"},
    {"converted_and_backed_up", Outcome::converted, "calparm.dat.bak", "", 197,
     "top/site: converted; backed up as calparm.dat.bak",
     R"("converted", "file": "calparm.dat", "backup": "calparm.dat.bak")"},
    {"restored", Outcome::restored, "calparm.dat.bak", "", 342,
     "top/site: restored; from calparm.dat.bak",
     R"("restored", "file": "calparm.dat", "backup": "calparm.dat.bak")"},
    {"no_backup", Outcome::no_backup, "", "", 342, "top/site: no backup to restore",
     R"("no-backup", "file": "calparm.dat")"},
    {"short_file", Outcome::would_convert, "", "", 100,
     "top/site: would convert; calparm.dat: warning: only 100 bytes, taken as if filled up with "
     "zero bytes to 197",
     R"("would-convert", "file": "calparm.dat", "warning": "calparm.dat: warning: only 100 )"
     R"(bytes, taken as if filled up with zero bytes to 197")"},
    {"leftover_beside_it", Outcome::compatible, "", ".calparm.dat.Ab3_-z", 342,
     "top/site: already compatible; .calparm.dat.Ab3_-z is beside it, left by an earlier run",
     R"("compatible", "file": "calparm.dat", "leftover": ".calparm.dat.Ab3_-z")"},
    {"the_same_file_as_another", Outcome::same_file, "", "", 197,
     "top/site: the same Parm file as top/other",
     R"("same-file", "file": "calparm.dat", "same_as": "top/other")"},
    {"finished_an_interrupted_run", Outcome::converted, "calparm.dat.bak", "", 197,
     "top/site: converted; backed up as calparm.dat.bak; finished an interrupted run",
     R"("converted", "file": "calparm.dat", "backup": "calparm.dat.bak", )"
     R"("interrupted_run": "finished")",
     true},
    {"would_finish_an_interrupted_run", Outcome::would_convert, "", "", 197,
     "top/site: would convert; would finish an interrupted run",
     R"("would-convert", "file": "calparm.dat", "interrupted_run": "would-finish")", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResultLine, testing::ValuesIn(result_lines),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace

// Times as the journal gives them, in UTC: a leap day, the last second of a day.
TEST(UtcTime, GivesTheDateAndTimeToTheSecond) {
    // The added 999 ms check that the fraction is dropped: rounding to the nearest second would
    // make each expected time one second late.
    const auto at = [](long long seconds) {
        return parmconv::all::utc_time(std::chrono::system_clock::time_point(
            std::chrono::seconds(seconds) + std::chrono::milliseconds(999)));
    };
    EXPECT_EQ(at(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(at(951825599), "2000-02-29T11:59:59Z");
    EXPECT_EQ(at(1798869000), "2027-01-02T05:50:00Z");
    // Rounded up, this would already be the year 2100; the count of seconds is also too large for
    // a signed 32-bit integer.
    EXPECT_EQ(at(4102444799), "2099-12-31T23:59:59Z");
}
