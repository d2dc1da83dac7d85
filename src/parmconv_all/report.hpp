// What parmconv-all says of each installation, and of each directory its walk did not search or
// enter, as a line for people or a JSON object for programs, and the counts at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "conversion_run.hpp"
#include "tree_walk.hpp"

namespace parmconv::all {

struct Counts {
    std::size_t converted = 0;
    std::size_t compatible = 0;
    std::size_t would_convert = 0;
    std::size_t restored = 0;
    std::size_t would_restore = 0;
    std::size_t no_backup = 0;
    std::size_t failed = 0;
    std::size_t same_file = 0;     // reached the Parm file of another installation: not counted
    std::size_t not_searched = 0;  // directories
    std::size_t not_entered = 0;
    [[nodiscard]] std::size_t installations() const {
        return converted + compatible + would_convert + restored + would_restore + no_backup +
               failed;
    }
    // Whether the run must end with the status of a failure.
    [[nodiscard]] bool any_failure() const { return failed != 0 || not_searched != 0; }
};

// A line of the report, each with its line end: for people, and as a JSON object that holds
// the line for people too.
struct ReportLine {
    std::string text;
    std::string json;
};

// The line that tells how an installation's run went; counts it.
[[nodiscard]] ReportLine result_line(std::string_view directory, const RunResult& result,
                                     Counts& counts);

// The line for a directory that the walk could not search or did not enter; counts it.
[[nodiscard]] ReportLine walk_line(const WalkStep& step, Counts& counts);

// What the run was asked to do, for its summary.
enum class Task { convert, check, restore, check_restore };

// "2000 installations: 1990 converted, 7 already compatible, 3 failed", the words of the task
// ("would convert", "restored, ... with no backup"), then what else was met ("; 1 directory could
// not be searched"), or "no installation found under DIR".
[[nodiscard]] std::string summary(const Counts& counts, Task task,
                                  const std::vector<std::string>& roots);

// A time as UTC to the second: "2027-01-02T22:10:00Z".
[[nodiscard]] std::string utc_time(std::chrono::system_clock::time_point when);

// The journal's first line of a run, and its last, each a JSON object with its line end: when
// the run began, the version and the task; when it ended, and its summary.
[[nodiscard]] std::string journal_begun(std::chrono::system_clock::time_point when,
                                        std::string_view version, Task task);
[[nodiscard]] std::string journal_ended(std::chrono::system_clock::time_point when,
                                        std::string_view summary);

}  // namespace parmconv::all
