// parmconv-all's runs over many installations: many at once in whole lines, none found, a
// refused report, a stop, one file system, directories it cannot search or that vanish, and a
// descriptor limit below what the jobs asked for would need.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "trace.hpp"
#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

TEST_F(Tree, ConvertsManyAtOnceInWholeLinesAndASecondRunNothing) {
    for (int k = 0; k < 300; ++k) {
        put_in_tree("site" + std::to_string(k) + "/calparm.dat", sample());
    }
    const Outcome first = convert_all({"--jobs", "256", "work"});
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

    // Why it was refused, though the run made many calls since.
    for (const auto& [out, reason] : {std::pair{Stream::full, "No space left on device"},
                                      std::pair{Stream::broken_pipe, "Broken pipe"}}) {
        SCOPED_TRACE(reason);
        put_in_tree("a/calparm.dat", sample());
        put_in_tree("b/calparm.dat", sample());
        Launch launch{{PARMCONV_ALL, "--batch=1", "work"}, root_};
        launch.out = out;
        const Outcome refused = run(launch);
        EXPECT_EQ(refused.status, 255);
        EXPECT_EQ(refused.err, std::string("parmconv-all: standard output: ") + reason +
                                   "\n2 installations: 2 converted, 0 already compatible, 0 "
                                   "failed\n");
        EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample_converted());
    }
}

// Stopped by SIGTERM in the middle: what is under way (a batch) is finished or left as it was (and
// each then fails, saying so), nothing more is begun (a second root is never walked), the counts
// are given, and the process ends by the signal.
TEST_F(Tree, StopsCleanlyWhenAskedTo) {
    constexpr int sites = 3000;
    for (int k = 0; k < sites; ++k) {
        put_in_tree("site" + std::to_string(k) + "/calparm.dat", sample());
    }
    put_in_tree("../second/site/calparm.dat", sample());
    Running running = start({{PARMCONV_ALL, "--jobs=1", "work", "second"}, root_});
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
    EXPECT_EQ(read_bytes(root_ / "second/site/calparm.dat"), sample());
    const std::regex counts(
        R"((\d+) installations?: (\d+) converted, 0 already compatible, (\d+) failed\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(outcome.err, m, counts)) << outcome.err;
    EXPECT_EQ(std::stoi(m[2]), converted);
    EXPECT_EQ(std::stoi(m[1]), converted + std::stoi(m[3]));
    // Those of the batch under way that the signal came before the rename of.
    const std::regex stopped(": failed: calparm.dat: stopped by a signal: Terminated\n");
    const auto said =
        std::distance(std::sregex_iterator(outcome.out.begin(), outcome.out.end(), stopped), {});
    EXPECT_EQ(said, std::stoi(m[3])) << outcome.out;
    EXPECT_LE(said, 64) << "more than a batch (one job's, by default) was under way";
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
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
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

// A directory the runner may not search is a line and a count of its own, not an installation,
// and fails the run; the walk goes on, and credits what follows to the right directories.
TEST_F(Tree, ReportsADirectoryItCannotSearchAndGoesOn) {
    std::multiset<std::string> expected{
        work_.string() + "/closed: not searched: cannot search it: Permission denied"};
    for (int k = 0; k < 10; ++k) {  // some of them listed after the closed one
        const std::string site = "open" + std::to_string(k);
        put_in_tree(site + "/calparm.dat", sample());
        expected.insert(work_.string() + "/" + site + ": converted");
    }
    put_in_tree("closed/inner/calparm.dat", sample());
    hand_over();
    ASSERT_EQ(chmod(at("closed").c_str(), 0), 0);
    std::vector<std::string> argv = running_as_root() ? as_nobody("", PARMCONV_ALL_FILE)
                                                      : std::vector<std::string>{PARMCONV_ALL};
    argv.emplace_back(work_);
    argv.emplace_back(work_);  // given twice, and reported once
    const Outcome outcome = run({argv, root_});
    ASSERT_EQ(chmod(at("closed").c_str(), 0755), 0);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(lines_of(outcome.out), expected);
    EXPECT_EQ(outcome.err,
              "10 installations: 10 converted, 0 already compatible, 0 failed; 1 directory could "
              "not be searched\n");
    EXPECT_EQ(read_bytes(at("open0/calparm.dat")), sample_converted());
    EXPECT_EQ(read_bytes(at("closed/inner/calparm.dat")), sample());
}

using TracedTree = Traced<Tree>;

// A directory removed between the listing that showed it and its opening vanished: it is no
// failure, and nothing is said of it.
TEST_F(TracedTree, PassesOverADirectoryThatVanishes) {
    put_in_tree("site/calparm.dat", sample());
    fs::create_directories(at("gone/deeper"));
    Running running = start_held_after({"getdents64", "", 1, "the first listing"},
                                       {PARMCONV_ALL, "--jobs=1", "work"}, root_, root_ / "trace");
    fs::remove_all(at("gone"));
    const Outcome outcome = finish(running);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "work/site: converted\n");
    EXPECT_EQ(outcome.err, "1 installation: 1 converted, 0 already compatible, 0 failed\n");
}

// A listing that the system cuts short is not the directory's end: the directory was not
// searched, and the run says so and fails, changing nothing that it did not see.
TEST_F(TracedTree, SaysADirectoryWhoseListingFailedWasNotSearched) {
    put_in_tree("site/calparm.dat", sample());
    // The first listing is the tree's; the second, that of site, fails.
    const Outcome outcome =
        run({under_strace({"-o", "/dev/null", "-e", "inject=getdents64:error=EIO:when=2"},
                          {PARMCONV_ALL, "--jobs=1", "work"}),
             root_});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.out, "work/site: not searched: cannot list it: Input/output error\n");
    EXPECT_EQ(outcome.err, "no installation found under work; 1 directory could not be searched\n");
    EXPECT_EQ(read_bytes(at("site/calparm.dat")), sample());
}

// Under a descriptor limit too low for the jobs asked, the run takes as many as it can keep
// open, counting a few for each tree given, says so (the default jobs take what they may,
// unsaid), and so for the batch each job takes, given what the jobs leave, and converts every
// installation all the same; a soft limit is raised to the hard one first. Below what the trees'
// locks alone need, it says that it cannot lock one, and that waiting would not help.
TEST_F(Tree, ConvertsEverythingUnderALowDescriptorLimit) {
    struct Row {
        const char* limit = nullptr;  // prlimit's --nofile: soft[:hard]
        int trees = 1;
        const char* jobs = nullptr;         // asked for, or nullptr for the default
        const char* taken = nullptr;        // the jobs it says it takes, or nullptr for all asked
        const char* batch = nullptr;        // asked for, or nullptr for the default
        const char* batch_taken = nullptr;  // the batch it says it takes, or nullptr
    };
    const Row rows[] = {{"20", 1, "64", "1"},
                        {"20:4096", 1, "64", nullptr},
                        {"100", 1, nullptr, nullptr},
                        {"64", 1, nullptr, nullptr},
                        {"64", 1, "2", nullptr, "64", "3"},
                        {"4096", 1, "8", nullptr, "64", nullptr},
                        {"100", 30, "64", "2"}};  // the last: its trees are locked below
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        fs::remove_all(work_);
        std::vector<std::string> argv{"prlimit", std::string("--nofile=") + row.limit,
                                      PARMCONV_ALL};
        if (row.jobs != nullptr) {
            argv.insert(argv.end(), {"--jobs", row.jobs});
        }
        if (row.batch != nullptr) {
            argv.insert(argv.end(), {"--batch", row.batch});
        }
        for (int tree = 0; tree < row.trees; ++tree) {
            const std::string name = "tree" + std::to_string(tree);
            for (int k = 0; k < 50 / row.trees + 3; ++k) {
                put_in_tree(name + "/site" + std::to_string(k) + "/calparm.dat", sample());
            }
            argv.push_back("work/" + name);
        }
        const std::string count = std::to_string(row.trees * (50 / row.trees + 3));
        std::string warning;
        if (row.taken != nullptr) {
            warning = std::string("parmconv-all: ") + row.jobs +
                      " jobs need more descriptors than the limit of " + row.limit +
                      " allows: converting " + row.taken + " at once\n";
        } else if (row.batch_taken != nullptr) {
            warning = std::string("parmconv-all: batches of ") + row.batch +
                      " need more descriptors than the limit of " + row.limit + " allows: taking " +
                      row.batch_taken + " together\n";
        }
        const Outcome outcome = run({argv, root_});
        EXPECT_EQ(outcome.status, 0) << outcome.out;
        std::string counts = warning;
        counts.append(count).append(" installations: ").append(count);
        EXPECT_EQ(outcome.err, counts + " converted, 0 already compatible, 0 failed\n");
        for (const auto& entry : fs::recursive_directory_iterator(work_)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read_bytes(entry.path()), sample_converted()) << entry.path();
            }
        }
    }
    if (sanitized) {  // its check of a type reads memory through a pipe, which it cannot open
        GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own at the limit";
    }
    std::vector<std::string> argv{"prlimit", "--nofile=50", PARMCONV_ALL};
    for (int tree = 0; tree < 30; ++tree) {
        argv.push_back("work/tree" + std::to_string(tree));
    }
    const Outcome outcome = run({argv, root_});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(std::regex_match(outcome.err, std::regex("parmconv-all: work/tree[0-9]+: cannot "
                                                         "lock it: Too many open files\n")))
        << outcome.err;
}

// Where listings give no entry's type (XFS made without ftype, some FUSE file systems), each
// entry is looked at without following it: a link to a directory is told as such, and not
// entered. The program is given a readdir that hides the types: a dynamically linked one, without
// the sanitizers' runtime, which must come first.
TEST_F(Tree, ToldALinkWhereTheListingGivesNoType) {
    if (!traceable || sanitized) {
        GTEST_SKIP() << "needs a plain native build, linked dynamically";
    }
    put_in_tree("site/calparm.dat", sample());
    write_bytes(root_ / "elsewhere.dat", sample());
    fs::create_directory(root_ / "elsewhere");
    write_bytes(root_ / "elsewhere" / "calparm.dat", sample());
    fs::create_directory_symlink(root_ / "elsewhere", at("linked"));
    const Outcome outcome =
        run({{"env", std::string("LD_PRELOAD=") + PARMCONV_NO_ENTRY_TYPES, PARMCONV_ALL, "work"},
             root_});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(lines_of(outcome.out),
              (std::multiset<std::string>{
                  "work/site: converted",
                  "work/linked: not entered: it is a symbolic link to a directory"}));
    EXPECT_EQ(read_bytes(root_ / "elsewhere" / "calparm.dat"), sample());
}

// Where standard output and standard error are one terminal, the counts drawn as the run goes
// are erased before each line of the report, so that no line starts after them. They are drawn
// after the first line, and then a few times a second: a few installations show it, however
// fast or slow the machine.
TEST_F(Tree, ErasesTheCountsBeforeEachLineOnATerminal) {
    for (int k = 0; k < 20; ++k) {
        put_in_tree("site" + std::to_string(k) + "/calparm.dat", sample());
    }
    const Outcome outcome =
        run({{"script", "-qec", std::string(PARMCONV_ALL) + " --jobs=1 work", "/dev/null"}, root_});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::string& shown = outcome.out;
    ASSERT_NE(shown.find("\r\x1b[K"), std::string::npos) << "no counts were drawn";
    for (std::size_t at = shown.find("failed"); at != std::string::npos;
         at = shown.find("failed", at + 1)) {
        const std::string after = shown.substr(at + 6, 4);
        EXPECT_TRUE(after.starts_with("\r\x1b[K") || after.starts_with("\r\n"))
            << "a line after the counts: " << shown.substr(at, 40);
    }
}

}  // namespace
