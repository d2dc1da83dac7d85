// parmconv-all over a mixed tree in each output form and in --check, usage errors, an
// installation given as such, and its help. Every file's bytes are checked against the sample and
// the layouts' table, and nothing may be created beside any file or touched outside the tree.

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

#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

// Builds one tree that holds convertible, already compatible, failing and unfollowed cases, and
// runs parmconv-all over it and over smaller trees, comparing exit status, report lines and bytes
// on disk. The mixed tree's layout returns a map from path to the bytes due after a real run,
// which the test compares with the disk after each run. Report lines are held in multisets, so
// their order does not matter but a repeated line does. A case added to the layout also needs its
// report line, its due bytes if they change, and new totals in the summaries.
class MixedTree : public Tree {
  protected:
    // The mixed tree: its installations, and what each file must hold after a real run.
    [[nodiscard]] std::map<std::string, Bytes> lay_out_mixed_tree() const {
        // Paths below are relative to the tree, while the report names them with work/ in front.
        // The thirty levels built here must therefore match those that deep_path builds, or the
        // deep installation's line will not be found.
        std::string deep = "deep";
        for (int k = 0; k < 30; ++k) {
            deep += "/level";
        }
        // The inner file of named/calparm.dat lies below a directory that has the Parm file's own
        // name. The run reports work/named as failed and gives no line for what is inside, so that
        // file must keep its old bytes.
        const std::map<std::string, Bytes> old_files = {
            {"plain/calparm.dat", sample()},
            // A new file's name that holds bytes of no conversion: shown, and never removed.
            {"plain/.calparm.dat.Ab3_-z", pattern(20)},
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
        // This relies on no entry above lying under fifo/. If one did, this call would succeed and
        // the second mkfifo would fail because the name exists. The checks are EXPECT and not
        // ASSERT, since ASSERT returns without a value and cannot be used in a function that
        // returns the map.
        EXPECT_EQ(mkfifo(at("fifo/calparm.dat").c_str(), 0644), -1);  // no such directory yet
        fs::create_directory(at("fifo"));
        // The FIFO is left out of the returned map on purpose: each file named there is read, and
        // an ordinary open of a FIFO for reading waits until there is a writer.
        EXPECT_EQ(mkfifo(at("fifo/calparm.dat").c_str(), 0644), 0);
        // These two files lie beside the tree, not in it. The link made below leads to elsewhere,
        // so a walk that followed it would convert the Parm file there, and expect_files would see
        // the change.
        write_bytes(root_ / "outside.dat", sample());
        fs::create_directory(root_ / "elsewhere");
        write_bytes(root_ / "elsewhere" / "calparm.dat", sample());
        fs::create_directory_symlink(root_ / "elsewhere", at("linked"));
        // Starting from a copy makes unchanged the default: whatever is not overwritten below must
        // keep its old bytes. That covers both files of twice, the inner file of named, the
        // compatible one and the leftover beside plain.
        std::map<std::string, Bytes> after = old_files;
        for (const char* converted : {"plain/calparm.dat", "upper/CALPARM.DAT", "R&D/calparm.dat",
                                      "50%off/calparm.dat", "new\nline/calparm.dat"}) {
            after[converted] = sample_converted();
        }
        after[deep + "/calparm.dat"] = sample_converted();
        // These two do not start from the sample, so their results are worked out from their own
        // 100 and 400 bytes.
        after["short/calparm.dat"] = expected_conversion(pattern(100));
        after["long/calparm.dat"] = expected_conversion(pattern(400));
        return after;
    }

    // Checks each file's bytes, then its directory for leftovers. It takes whichever map fits the
    // moment: the bytes read before any run after --check, the due bytes after a real run.
    void expect_files(const std::map<std::string, Bytes>& files) const {
        for (const auto& [name, bytes] : files) {
            EXPECT_EQ(read_bytes(at(name)), bytes) << name;
            const std::set<std::string> listed = listing(at(name).parent_path());
            for (const std::string& entry : listed) {
                // A name that starts with .calparm is accepted only if the layout planted it in
                // plain, as it did .calparm.dat.Ab3_-z. Any other such name is taken as something
                // the run left behind.
                EXPECT_TRUE(entry.rfind(".calparm", 0) != 0 || files.contains("plain/" + entry))
                    << "left in " << name << ": " << entry;
            }
        }
        EXPECT_EQ(read_bytes(root_ / "elsewhere" / "calparm.dat"), sample());
        EXPECT_EQ(read_bytes(root_ / "outside.dat"), sample());
    }

    [[nodiscard]] static std::string deep_path() {
        std::string deep = "work/deep";
        for (int k = 0; k < 30; ++k) {
            deep += "/level";
        }
        return deep;
    }

    // What each installation's line says, the one of two case variants aside, whose names come
    // in the directory's order.
    [[nodiscard]] static std::multiset<std::string> expected_lines(const std::string& converted) {
        // The caller passes the words for a conversion, "would convert" or "converted", so one
        // list serves both --check and the real run. It does not fit a later run, where converted
        // installations read "already compatible". The directory with a newline in its name is
        // shown with a backslash and an n, which keeps its report to one line. Of the twelve
        // lines, eleven are installations and one is the link; twice makes the twelfth
        // installation.
        std::multiset<std::string> lines = {
            "work/plain: " + converted +
                "; .calparm.dat.Ab3_-z is beside it, left by an earlier run",
            "work/short: " + converted +
                "; calparm.dat: warning: only 100 bytes, taken as if filled up with zero bytes "
                "to 197",
            "work/long: " + converted,
            "work/compatible: already compatible",
            "work/upper: " + converted,
            "work/R&D: " + converted,
            "work/50%off: " + converted,
            "work/new\\nline: " + converted,
            deep_path() + ": " + converted,
            "work/named: failed: calparm.dat: Is a directory",
            "work/fifo: failed: calparm.dat: not a regular file",
            "work/linked: not entered: it is a symbolic link to a directory",
        };
        return lines;
    }

    // Checks the lines of a run over the mixed tree, and takes out the ambiguous one.
    static void expect_lines(std::multiset<std::string> lines,
                             const std::multiset<std::string>& expected) {
        // Only the start of the line is compared, up to the opening parenthesis, because the order
        // of the two names after it depends on the directory. The set is passed by value, so the
        // line can be taken out without touching the caller's.
        const auto twice = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind(
                       "work/twice: failed: calparm.dat: more than one file matches its "
                       "name ignoring letter case (",
                       0) == 0;
        });
        // Must come before the erase, since erasing the end iterator is undefined. The erase
        // removes one line only, so a second report of twice would remain and fail the comparison.
        ASSERT_NE(twice, lines.end());
        lines.erase(twice);
        EXPECT_EQ(lines, expected);
    }
};

TEST_F(MixedTree, ConvertsEveryInstallationAndNothingElse) {
    const std::map<std::string, Bytes> after = lay_out_mixed_tree();
    // Read back from the disk before the first run, with the same names as the due bytes.
    // Comparing against this after --check shows that it wrote nothing, even though it reports
    // conversions.
    std::map<std::string, Bytes> before;
    for (const auto& [name, bytes] : after) {
        before[name] = read_bytes(at(name));
    }

    const std::string not_entered = "; 1 directory not entered\n";
    const Outcome check = convert_all({"--check", "work"});
    EXPECT_EQ(check.status, 1) << check.err;
    expect_lines(lines_of(check.out), expected_lines("would convert"));
    // The 8 are plain, short, long, upper, R&D, 50%off, the newline one and deep. The 1 is
    // compatible, and the 3 are twice, named and fifo. The link is counted apart, as a directory
    // not entered.
    EXPECT_EQ(check.err,
              "12 installations: 8 would convert, 1 already compatible, 3 failed" + not_entered);
    expect_files(before);

    const Outcome real = convert_all({"work"});
    EXPECT_EQ(real.status, 1) << real.err;
    expect_lines(lines_of(real.out), expected_lines("converted"));
    EXPECT_EQ(real.err,
              "12 installations: 8 converted, 1 already compatible, 3 failed" + not_entered);
    expect_files(after);

    const Outcome again = convert_all({"work"});
    EXPECT_EQ(again.status, 1) << again.err;
    // The 8 converted before now count with the 1 that was compatible from the start, which gives
    // 9. The same 3 fail again, so the status is still 1, and the bytes must not change a second
    // time.
    EXPECT_EQ(again.err,
              "12 installations: 0 converted, 9 already compatible, 3 failed" + not_entered);
    expect_files(after);
}

// Each object holds the line for people too, which a program can show as it is.
TEST_F(Tree, GivesEachInstallationAsAJsonObject) {
    put_in_tree("a/calparm.dat", sample());
    put_in_tree("b/CALPARM.DAT", sample_converted());
    // Putting a file below calparm.dat makes that name a directory, which gives a failure that
    // does name its file.
    put_in_tree("c/calparm.dat/x", {});
    put_in_tree("bad\xff\nname/calparm.dat", sample());
    put_in_tree("two/calparm.DAT", sample());
    put_in_tree("two/CALPARM.dat", sample());
    put_in_tree("sep\xe2\x80\xa8\x1f/calparm.dat", sample_converted());
    const Outcome outcome = convert_all({"--json", "--jobs=1", "work"});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    std::multiset<std::string> lines = lines_of(outcome.out);
    const auto two = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        // The prefix runs from "outcome" straight to "reason", so a "file" member between them
        // would stop the match. The line is then taken out, as its reason may list the two names
        // in either order.
        return line.rfind(R"({"directory": "work/two", "outcome": "failed", "reason": )", 0) == 0;
    });
    ASSERT_NE(two, lines.end()) << "an ambiguous installation names no file";
    lines.erase(two);
    // Each line is written in pieces, joined. NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    EXPECT_EQ(lines, (std::multiset<std::string>{
                         R"({"directory": "work/a", "outcome": "converted", "file": )"
                         R"("calparm.dat", "line": "work/a: converted"})",
                         R"({"directory": "work/b", "outcome": "compatible", "file": )"
                         R"("CALPARM.DAT", "line": "work/b: already compatible"})",
                         R"({"directory": "work/c", "outcome": "failed", "file": "calparm.dat", )"
                         R"("reason": "calparm.dat: Is a directory", "line": "work/c: failed: )"
                         R"(calparm.dat: Is a directory"})",
                         R"({"directory": "work/bad\udcff\u000aname", "outcome": "converted", )"
                         R"("file": "calparm.dat", "line": "work/bad\\xff\\nname: converted"})",
                         R"({"directory": "work/sep\u2028\u001f", "outcome": "compatible", )"
                         R"("file": "calparm.dat", "line": "work/sep\\u2028\\x1f: already )"
                         R"(compatible"})",
                     }));
    EXPECT_EQ(read_bytes(at("bad\xff\nname/calparm.dat")), sample_converted());
}

// A usage error changes nothing anywhere, not even under the directories given rightly.
TEST_F(Tree, RefusesAUsageErrorAndChangesNothing) {
    put_in_tree("a/calparm.dat", sample());
    put_in_tree("file", sample());
    // err holds only the first line of the message; the hint to try --help is the same for each
    // row and is added in the loop.
    struct UsageError {
        std::vector<std::string> args;
        std::string err;
    };
    // Numbers are tried just outside their ranges, such as 0 and 257 for 1 to 256. In -cq the
    // letters are read one by one, so the message names -q. After -- a word with a dash is a
    // directory, so -x is reported as missing and not as an unknown option.
    const std::vector<UsageError> errors = {
        {{"--bogus", "work"}, "parmconv-all: unknown option '--bogus'\n"},
        {{"--bogus=1", "work"}, "parmconv-all: unknown option '--bogus'\n"},
        {{"-cq", "work"}, "parmconv-all: unknown option '-q'\n"},
        {{"--json=1", "work"}, "parmconv-all: --json does not take a value\n"},
        {{"--check=yes", "work"}, "parmconv-all: --check does not take a value\n"},
        {{"--help=1"}, "parmconv-all: --help does not take a value\n"},
        {{}, "parmconv-all: no directory given\n"},
        {{"work", "missing"}, "parmconv-all: missing: No such file or directory\n"},
        {{"work", "work/file"}, "parmconv-all: work/file: Not a directory\n"},
        {{"--jobs", "0", "work"}, "parmconv-all: --jobs takes a number from 1 to 256, not '0'\n"},
        {{"-j257", "work"}, "parmconv-all: --jobs takes a number from 1 to 256, not '257'\n"},
        {{"-c", "--", "-x"}, "parmconv-all: -x: No such file or directory\n"},
        {{"--backup", "--restore", "work"},
         "parmconv-all: --backup and --restore go one at a time\n"},
        {{"work", "--jobs"}, "parmconv-all: --jobs needs a number\n"},
        {{"--batch=1025", "work"},
         "parmconv-all: --batch takes a number from 1 to 1024, not '1025'\n"},
        {{"--batch=2x", "work"}, "parmconv-all: --batch takes a number from 1 to 1024, not '2x'\n"},
        {{"work", "--batch"}, "parmconv-all: --batch needs a number\n"},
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
    // Both site and bare have a Parm file further down that a search would find. Those two must
    // keep their bytes and get no line, while tree, given without -d, is searched and its
    // installation found.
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
    // The 3 are site, bare and tree/a; a search below the first two would have raised the count.
    EXPECT_EQ(outcome.err, "3 installations: 2 converted, 0 already compatible, 1 failed\n");
    EXPECT_EQ(read_bytes(at("site/calparm.dat")), sample_converted());
    EXPECT_EQ(read_bytes(at("tree/a/CALPARM.DAT")), sample_converted());
    EXPECT_EQ(read_bytes(at("site/backup/calparm.dat")), sample());
    EXPECT_EQ(read_bytes(at("bare/below/calparm.dat")), sample());
}

TEST_F(Tree, AnswersHelpAndVersionAndChangesNothing) {
    put_in_tree("a/calparm.dat", sample());
    // A directory is given along with --help, so the last check shows that the help is printed in
    // place of a conversion and not before one.
    const Outcome help = convert_all({"--help", "work"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: parmconv-all [OPTION]... [DIR]...\n", 0), 0U) << help.out;
    EXPECT_NE(help.out.find("convert N installations at once (default 32; 128 where each is"),
              std::string::npos)
        << help.out;
    const Outcome version = convert_all({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "parmconv-all 1.0.0\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
}

}  // namespace
