// What the suites of parmconv-all share: a tree in the work directory, and parmconv-all run
// over it from the scratch directory, as a user or a script would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_fixture.hpp"

namespace test {

// The lines of a report, in any order: jobs finish in theirs.
inline std::multiset<std::string> lines_of(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

class Tree : public ConversionRun {
  protected:
    [[nodiscard]] Outcome convert_all(std::vector<std::string> args,
                                      const std::filesystem::path& directory = {}) const {
        args.insert(args.begin(), PARMCONV_ALL);
        return run({args, directory.empty() ? root_ : directory});
    }

    // Puts a file anywhere in the tree, making the directories on the way.
    void put_in_tree(const std::string& name, const Bytes& bytes) const {
        std::filesystem::create_directories(at(name).parent_path());
        write_bytes(at(name), bytes);
    }
};

}  // namespace test
