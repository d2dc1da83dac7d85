// What parmconv-all says of each installation, as a line for people or a JSON object for
// programs, and the counts at the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "conversion_run.hpp"

namespace parmconv::all {

struct Counts {
    std::size_t converted = 0;
    std::size_t compatible = 0;
    std::size_t would_convert = 0;
    std::size_t failed = 0;
    [[nodiscard]] std::size_t installations() const {
        return converted + compatible + would_convert + failed;
    }
};

// The line that tells how an installation's run went, its line end included; counts it.
[[nodiscard]] std::string result_line(std::string_view directory, const ParmFile& file,
                                      const RunResult& result, bool json, Counts& counts);

// The line for a directory that could not be searched; counts it as a failed installation.
[[nodiscard]] std::string walk_failure_line(std::string_view directory, const Fault& fault,
                                            bool json, Counts& counts);

// "2000 installations: 1990 converted, 7 already compatible, 3 failed", or with --check
// "... would convert ...", or "no installation found under DIR".
[[nodiscard]] std::string summary(const Counts& counts, bool check,
                                  const std::vector<std::string>& roots);

}  // namespace parmconv::all
