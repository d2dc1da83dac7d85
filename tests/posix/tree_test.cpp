// parmconv-all over trees of installations: a mixed tree in each output form and in --check,
// usage errors, many installations at once, a stop, and a directory it may not search. Every
// file's bytes are checked against the sample and the layouts' table, and nothing may be
// created beside any file or touched outside the tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile_directory.hpp"
#include "trace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

std::multiset<std::string> lines_of(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

class Tree : public ConversionRun {
  protected:
    Outcome convert_all(std::vector<std::string> args, const fs::path& directory = {}) const {
        args.insert(args.begin(), PARMCONV_ALL);
        return run({args, directory.empty() ? root_ : directory});
    }

    // Puts a file anywhere in the tree, making the directories on the way.
    void put_in_tree(const std::string& name, const Bytes& bytes) const {
        fs::create_directories(at(name).parent_path());
        write_bytes(at(name), bytes);
    }

    // The mixed tree: its installations, and what each file must hold after a real run.
    std::map<std::string, Bytes> lay_out_mixed_tree() const {
        std::string deep = "deep";
        for (int k = 0; k < 30; ++k) {
            deep += "/level";
        }
        const std::map<std::string, Bytes> old_files = {
            {"plain/calparm.dat", sample()},
            {"short/calparm.dat", pattern(100)},
            {"long/calparm.dat", pattern(400)},
            {"compatible/calparm.dat", sample_converted()},
            {"upper/CALPARM.DAT", sample()},
            {"twice/CALPARM.DAT", sample()},
            {"twice/Calparm.dat", sample()},
            {"named/calparm.dat/calparm.dat", sample()},  // under a directory of that name
            {"R&D/calparm.dat", sample()},
            {"50%off/calparm.dat", sample()},
            {"new\nline/calparm.dat", sample()},
            {deep + "/calparm.dat", sample()},
        };
        for (const auto& [name, bytes] : old_files) {
            put_in_tree(name, bytes);
        }
        EXPECT_EQ(mkfifo(at("fifo/calparm.dat").c_str(), 0644), -1);  // no such directory yet
        fs::create_directory(at("fifo"));
        EXPECT_EQ(mkfifo(at("fifo/calparm.dat").c_str(), 0644), 0);
        write_bytes(root_ / "outside.dat", sample());
        fs::create_directory(root_ / "elsewhere");
        write_bytes(root_ / "elsewhere" / "calparm.dat", sample());
        fs::create_directory_symlink(root_ / "elsewhere", at("linked"));
        std::map<std::string, Bytes> after = old_files;
        for (const char* converted : {"plain/calparm.dat", "upper/CALPARM.DAT", "R&D/calparm.dat",
                                      "50%off/calparm.dat", "new\nline/calparm.dat"}) {
            after[converted] = sample_converted();
        }
        after[deep + "/calparm.dat"] = sample_converted();
        after["short/calparm.dat"] = expected_conversion(pattern(100));
        after["long/calparm.dat"] = expected_conversion(pattern(400));
        return after;
    }

    void expect_files(const std::map<std::string, Bytes>& files) const {
        for (const auto& [name, bytes] : files) {
            EXPECT_EQ(read_bytes(at(name)), bytes) << name;
            const std::set<std::string> listed = listing(at(name).parent_path());
            for (const std::string& entry : listed) {
                EXPECT_NE(entry.rfind(".calparm", 0), 0U) << "left in " << name << ": " << entry;
            }
        }
        EXPECT_EQ(read_bytes(root_ / "elsewhere" / "calparm.dat"), sample());
        EXPECT_EQ(read_bytes(root_ / "outside.dat"), sample());
    }

    std::string deep_path() const {
        std::string deep = "work/deep";
        for (int k = 0; k < 30; ++k) {
            deep += "/level";
        }
        return deep;
    }

    // What each installation's line says, the one of two case variants aside, whose names come
    // in the directory's order.
    std::multiset<std::string> expected_lines(const std::string& converted) const {
        std::multiset<std::string> lines = {
            "work/plain: " + converted,
            "work/short: " + converted,
            "work/long: " + converted,
            "work/compatible: already compatible",
            "work/upper: " + converted,
            "work/R&D: " + converted,
            "work/50%off: " + converted,
            "work/new\\nline: " + converted,
            deep_path() + ": " + converted,
            "work/named: failed: calparm.dat: Is a directory",
            "work/fifo: failed: calparm.dat: not a regular file",
        };
        return lines;
    }

    // Checks the lines of a run over the mixed tree, and takes out the ambiguous one.
    static void expect_lines(std::multiset<std::string> lines,
                             const std::multiset<std::string>& expected) {
        const auto twice = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind(
                       "work/twice: failed: calparm.dat: more than one file matches its "
                       "name ignoring letter case (",
                       0) == 0;
        });
        ASSERT_NE(twice, lines.end());
        lines.erase(twice);
        EXPECT_EQ(lines, expected);
    }
};

TEST_F(Tree, ConvertsEveryInstallationOfAMixedTreeAndNothingElse) {
    const std::map<std::string, Bytes> after = lay_out_mixed_tree();
    std::map<std::string, Bytes> before;
    for (const auto& [name, bytes] : after) {
        before[name] = read_bytes(at(name));
    }

    const Outcome check = convert_all({"--check", "work"});
    EXPECT_EQ(check.status, 1) << check.err;
    expect_lines(lines_of(check.out), expected_lines("would convert"));
    EXPECT_EQ(check.err, "12 installations: 8 would convert, 1 already compatible, 3 failed\n");
    expect_files(before);

    const Outcome real = convert_all({"work"});
    EXPECT_EQ(real.status, 1) << real.err;
    expect_lines(lines_of(real.out), expected_lines("converted"));
    EXPECT_EQ(real.err, "12 installations: 8 converted, 1 already compatible, 3 failed\n");
    expect_files(after);

    const Outcome again = convert_all({"work"});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_EQ(again.err, "12 installations: 0 converted, 9 already compatible, 3 failed\n");
    expect_files(after);
}

TEST_F(Tree, GivesEachInstallationAsAJsonObject) {
    put_in_tree("a/calparm.dat", sample());
    put_in_tree("b/CALPARM.DAT", sample_converted());
    put_in_tree("c/calparm.dat/x", {});
    put_in_tree("bad\xff\nname/calparm.dat", sample());
    const Outcome outcome = convert_all({"--json", "--jobs=1", "work"});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(lines_of(outcome.out),
              (std::multiset<std::string>{
                  R"({"directory": "work/a", "outcome": "converted", "file": "calparm.dat"})",
                  R"({"directory": "work/b", "outcome": "compatible", "file": "CALPARM.DAT"})",
                  R"({"directory": "work/c", "outcome": "failed", "file": "calparm.dat", )"
                  R"("reason": "calparm.dat: Is a directory"})",
                  R"({"directory": "work/bad\udcff\u000aname", "outcome": "converted", )"
                  R"("file": "calparm.dat"})",
              }));
    EXPECT_EQ(read_bytes(at("bad\xff\nname/calparm.dat")), sample_converted());
}

// A usage error changes nothing anywhere, not even under the directories given rightly.
TEST_F(Tree, RefusesAUsageErrorAndChangesNothing) {
    put_in_tree("a/calparm.dat", sample());
    put_in_tree("file", sample());
    const struct {
        std::vector<std::string> args;
        std::string err;
    } errors[] = {
        {{"--bogus", "work"}, "parmconv-all: unknown option '--bogus'\n"},
        {{}, "parmconv-all: no directory given\n"},
        {{"work", "missing"}, "parmconv-all: missing: No such file or directory\n"},
        {{"work", "work/file"}, "parmconv-all: work/file: Not a directory\n"},
        {{"--jobs", "0", "work"}, "parmconv-all: --jobs takes a number from 1 to 256, not '0'\n"},
        {{"work", "--jobs"}, "parmconv-all: --jobs needs a number\n"},
        {{"work", "-d"}, "parmconv-all: --directory needs a directory\n"},
        {{"-d", "work/a", "--directory=missing"},
         "parmconv-all: missing: No such file or directory\n"},
    };
    for (const auto& error : errors) {
        const Outcome outcome = convert_all(error.args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, error.err + "Try 'parmconv-all --help' for more.\n");
        EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
    }
    EXPECT_EQ(listing(at("a")), std::set<std::string>{"calparm.dat"});
}

// An installation given with -d is converted on its own: what lies below it is not searched,
// and a directory without a Parm file fails as parmconv run there would.
TEST_F(Tree, ConvertsADirectoryGivenAsAnInstallationWithoutSearchingIt) {
    put_in_tree("site/calparm.dat", sample());
    put_in_tree("site/backup/calparm.dat", sample());
    fs::create_directories(at("bare/below"));
    put_in_tree("bare/below/calparm.dat", sample());
    put_in_tree("tree/a/CALPARM.DAT", sample());
    const Outcome outcome = convert_all({"-d", "work/site", "--directory=work/bare", "work/tree"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(lines_of(outcome.out),
              (std::multiset<std::string>{
                  "work/site: converted",
                  "work/bare: failed: calparm.dat: No such file or directory",
                  "work/tree/a: converted",
              }));
    EXPECT_EQ(outcome.err, "3 installations: 2 converted, 0 already compatible, 1 failed\n");
    EXPECT_EQ(read_bytes(at("site/calparm.dat")), sample_converted());
    EXPECT_EQ(read_bytes(at("tree/a/CALPARM.DAT")), sample_converted());
    EXPECT_EQ(read_bytes(at("site/backup/calparm.dat")), sample());
    EXPECT_EQ(read_bytes(at("bare/below/calparm.dat")), sample());
}

TEST_F(Tree, AnswersHelpAndVersionAndChangesNothing) {
    put_in_tree("a/calparm.dat", sample());
    const Outcome help = convert_all({"--help", "work"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: parmconv-all [OPTION]... [DIR]...\n", 0), 0U) << help.out;
    const Outcome version = convert_all({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "parmconv-all 1.0.0\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
}

TEST_F(Tree, ConvertsManyAtOnceInWholeLinesAndASecondRunNothing) {
    for (int k = 0; k < 300; ++k) {
        put_in_tree("site" + std::to_string(k) + "/calparm.dat", sample());
    }
    const Outcome first = convert_all({"--jobs", "16", "work"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "300 installations: 300 converted, 0 already compatible, 0 failed\n");
    const std::regex whole(R"(work/site\d+: converted)");
    std::set<std::string> seen;
    for (const std::string& line : lines_of(first.out)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), 300U);
    for (int k = 0; k < 300; ++k) {
        EXPECT_EQ(read_bytes(at("site" + std::to_string(k) + "/calparm.dat")), sample_converted());
    }
    const Outcome second = convert_all({"-j8", "work"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "300 installations: 0 converted, 300 already compatible, 0 failed\n");
}

TEST_F(Tree, SaysSoWhenNoInstallationIsFoundOrTheReportIsRefused) {
    fs::create_directories(at("empty/deeper"));
    const Outcome none = convert_all({"work/empty"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "no installation found under work/empty\n");

    put_in_tree("a/calparm.dat", sample());
    Launch launch{{PARMCONV_ALL, "work"}, root_};
    launch.out = Stream::full;
    const Outcome refused = run(launch);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample_converted());
}

// Stopped by SIGTERM in the middle: what is under way is finished or left as it was, nothing
// more is begun, the counts are given, and the process ends by the signal.
TEST_F(Tree, StopsCleanlyWhenAskedTo) {
    constexpr int sites = 3000;
    for (int k = 0; k < sites; ++k) {
        put_in_tree("site" + std::to_string(k) + "/calparm.dat", sample());
    }
    Running running = start({{PARMCONV_ALL, "--jobs=1", "work"}, root_});
    const auto any_converted = [&] {
        for (int k = 0; k < sites; ++k) {
            std::error_code error;
            if (fs::file_size(at("site" + std::to_string(k) + "/calparm.dat"), error) == 342) {
                return true;
            }
        }
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!any_converted() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(running.pid, SIGTERM);
    const Outcome outcome = finish(running);
    EXPECT_EQ(outcome.signal, SIGTERM) << outcome.err;
    int converted = 0;
    for (int k = 0; k < sites; ++k) {
        const std::string site = "site" + std::to_string(k);
        const Bytes bytes = read_bytes(at(site + "/calparm.dat"));
        EXPECT_TRUE(bytes == sample() || bytes == sample_converted()) << site;
        converted += bytes == sample_converted() ? 1 : 0;
        EXPECT_EQ(listing(at(site)), std::set<std::string>{"calparm.dat"}) << site;
    }
    EXPECT_GT(converted, 0);
    EXPECT_LT(converted, sites) << "the run ended before it was stopped: make the tree larger";
    const std::regex counts(
        R"(\d+ installations: (\d+) converted, 0 already compatible, \d+ failed\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(outcome.err, m, counts)) << outcome.err;
    EXPECT_EQ(std::stoi(m[1]), converted);
}

// With -x the walk stays on the file system of the directory given; without, it crosses into a
// tmpfs mounted below it (in a mount namespace of the test's own).
TEST_F(Tree, StaysOnOneFileSystemWhenAskedTo) {
    const char* script = R"(
        mkdir -p tree/here tree/mounted
        mount -t tmpfs -o size=64k tmpfs tree/mounted || exit 99
        cp "$2" tree/here/calparm.dat; cp "$2" tree/mounted/calparm.dat
        "$1" -x tree >"$3/x-out" 2>/dev/null
        cmp -s tree/mounted/calparm.dat "$2" && echo kept >"$3/x-mounted"
        "$1" tree >"$3/out" 2>/dev/null
        cmp -s tree/mounted/calparm.dat "$4" && echo converted >"$3/mounted"
        umount tree/mounted
    )";
    const Outcome outcome = run_in_mount_namespace(
        script, {PARMCONV_ALL, PARMCONV_SAMPLE, root_, PARMCONV_SAMPLE_CONVERTED}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "x-out"), "tree/here: converted\n");
    EXPECT_EQ(text_of(root_ / "x-mounted"), "kept\n");
    EXPECT_EQ(
        lines_of(text_of(root_ / "out")),
        (std::multiset<std::string>{"tree/here: already compatible", "tree/mounted: converted"}));
    EXPECT_EQ(text_of(root_ / "mounted"), "converted\n");
}

// A directory the runner may not search is a failure of its own; the walk goes on.
TEST_F(Tree, ReportsADirectoryItCannotSearchAndGoesOn) {
    put_in_tree("open/calparm.dat", sample());
    put_in_tree("closed/inner/calparm.dat", sample());
    hand_over();
    ASSERT_EQ(chmod(at("closed").c_str(), 0), 0);
    std::vector<std::string> argv = running_as_root() ? as_nobody("", PARMCONV_ALL_FILE)
                                                      : std::vector<std::string>{PARMCONV_ALL};
    argv.emplace_back(work_);
    const Outcome outcome = run({argv, root_});
    ASSERT_EQ(chmod(at("closed").c_str(), 0755), 0);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(lines_of(outcome.out),
              (std::multiset<std::string>{
                  work_.string() + "/open: converted",
                  work_.string() + "/closed: failed: cannot search it: Permission denied"}));
    EXPECT_EQ(read_bytes(at("open/calparm.dat")), sample_converted());
    EXPECT_EQ(read_bytes(at("closed/inner/calparm.dat")), sample());
}

}  // namespace
