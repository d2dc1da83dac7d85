// Each installation converted and counted once, however often the run reaches it: roots given
// twice or one inside another, a directory given inside a root, a bind mount of the root inside
// itself or of a directory walked in another tree given, two installations whose Parm files are
// links to one file. And two runs over one tree at once: the second is refused at once, or waits
// with --wait; a tree inside another run's is not searched; and no other user's lock holds a run
// up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "posix_file.hpp"
#include "trace.hpp"
#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

class Once : public Tree {
  protected:
    void lay_out() const {
        for (const char* site : {"s1", "s2", "s3"}) {
            put_in_tree(std::string(site) + "/calparm.dat", sample());
        }
    }

    // Runs parmconv-all in the work directory with a bind mount of source at target, in a mount
    // namespace of the test's own; its status, output and counts are in root_.
    void run_with_bind_mount(const std::string& source, const std::string& target,
                             const std::vector<std::string>& args) const {
        const char* script = R"(
            program=$1 results=$2 source=$3 target=$4; shift 4
            mkdir -p "$target" && mount --bind "$source" "$target" || exit 99
            "$program" "$@" >"$results/out" 2>"$results/err"; echo $? >"$results/status"
            umount "$target"
        )";
        std::vector<std::string> argv{PARMCONV_ALL, root_.string(), source, target};
        argv.insert(argv.end(), args.begin(), args.end());
        const Outcome outcome = run_in_mount_namespace(script, argv, work_);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(text_of(root_ / "status"), "0\n");
    }
};

TEST_F(Once, ConvertsEachInstallationOnceHoweverOftenItIsReached) {
    const std::string three = "3 installations: 3 converted, 0 already compatible, 0 failed\n";
    const std::vector<std::vector<std::string>> overlapping = {
        {"work", "work"},
        {"work", "work/s1"},
        {"work/s1", "work"},
        {"-d", "work/s1", "work"},
        {"--jobs", "1", "work", "work"},
    };
    for (const std::vector<std::string>& args : overlapping) {
        SCOPED_TRACE(args.back());
        lay_out();
        const Outcome outcome = convert_all(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, three);
        EXPECT_EQ(lines_of(outcome.out).size(), 3U) << outcome.out;
        EXPECT_EQ(read_bytes(at("s1/calparm.dat")), sample_converted());
    }
}

// A bind mount of the root inside itself (in a mount namespace of the test's own), which -x does
// not tell apart: the walk does not enter it again.
TEST_F(Once, NeverEntersADirectoryItIsAlreadyIn) {
    lay_out();
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(run_with_bind_mount(".", "s3/loop", {"."}));
    EXPECT_EQ(lines_of(text_of(root_ / "out")),
              (std::multiset<std::string>{
                  "./s1: converted", "./s2: converted", "./s3: converted",
                  "./s3/loop: not entered: it is a directory the walk is already in (a bind "
                  "mount of it)"}));
    EXPECT_EQ(text_of(root_ / "err"),
              "3 installations: 3 converted, 0 already compatible, 0 failed; 1 directory not "
              "entered\n");
}

// A bind mount of a directory the walk has been through, in another tree given: the walk does
// not go through it again, so what it found there is said once.
TEST_F(Once, NeverWalksADirectoryTwice) {
    lay_out();
    fs::create_directory_symlink(".", at("s1/here"));
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(run_with_bind_mount("s1", "other/again", {"s1", "other"}));
    EXPECT_EQ(lines_of(text_of(root_ / "out")),
              (std::multiset<std::string>{
                  "s1: converted", "s1/here: not entered: it is a symbolic link to a directory"}));
}

// A bind mount of a directory below the root, elsewhere in the same tree: whichever the walk
// reaches first, it does not go through the other, though neither was given.
TEST_F(Once, NeverWalksADirectoryBelowTheRootTwice) {
    lay_out();
    fs::create_directory_symlink(".", at("s1/here"));
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(run_with_bind_mount("s1", "s3/again", {"."}));
    EXPECT_EQ(text_of(root_ / "err"),
              "3 installations: 3 converted, 0 already compatible, 0 failed; 1 directory not "
              "entered\n");
}

// Two installations whose Parm files are links to one file: converted once, by one of them; the
// other says whose it is, and neither fails.
TEST_F(Once, ConvertsAFileThatTwoInstallationsLinkToOnce) {
    put_in_tree("data/real.dat", sample());
    for (const char* site : {"a", "b"}) {
        fs::create_directory(at(site));
        fs::create_symlink("../data/real.dat", at(std::string(site) + "/calparm.dat"));
    }
    const Outcome outcome = convert_all({"-d", "work/a", "-d", "work/b"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::multiset<std::string> lines = lines_of(outcome.out);
    const std::multiset<std::string> a_first{"work/a: converted",
                                             "work/b: the same Parm file as work/a"};
    const std::multiset<std::string> b_first{"work/b: converted",
                                             "work/a: the same Parm file as work/b"};
    EXPECT_TRUE(lines == a_first || lines == b_first) << outcome.out;
    EXPECT_EQ(outcome.err,
              "1 installation: 1 converted, 0 already compatible, 0 failed; 1 installation with "
              "the Parm file of another\n");
    EXPECT_EQ(read_bytes(at("data/real.dat")), sample_converted());
}

// A Parm file that one installation reaches by a link and another holds itself: converted once,
// whichever reaches it first, in every pair, and nothing fails. The one that reaches it by the
// link says whose it is, or, once the other's conversion is done (the run holds a file taken in
// its own directory only while it converts it), finds it converted.
TEST_F(Once, ConvertsAFileReachedByALinkAndInItsOwnDirectoryOnce) {
    constexpr int pairs = 40;
    const auto site = [](char side, int k) {
        std::string name(1, side);
        name += std::to_string(k);
        return name;
    };
    for (int k = 0; k < pairs; ++k) {
        put_in_tree(site('b', k) + "/calparm.dat", sample());
        fs::create_directory(at(site('a', k)));
        fs::create_symlink("../" + site('b', k) + "/calparm.dat",
                           at(site('a', k) + "/calparm.dat"));
    }
    const Outcome outcome = convert_all({"--jobs=8", "--batch=1", "work"});
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    const std::multiset<std::string> lines = lines_of(outcome.out);
    std::size_t found_converted = 0;
    for (int k = 0; k < pairs; ++k) {
        const std::string a = "work/" + site('a', k);
        const std::string b = "work/" + site('b', k);
        const bool a_first = lines.count(a + ": converted") == 1 &&
                             lines.count((b + ": the same Parm file as ").append(a)) == 1;
        const bool b_first = lines.count(b + ": converted") == 1 &&
                             lines.count((a + ": the same Parm file as ").append(b)) == 1;
        const bool b_done =
            lines.count(b + ": converted") == 1 && lines.count(a + ": already compatible") == 1;
        EXPECT_TRUE(a_first || b_first || b_done) << a << "\n" << outcome.out;
        found_converted += b_done ? 1 : 0;
        EXPECT_EQ(read_bytes(at(site('b', k) + "/calparm.dat")), sample_converted());
    }
    EXPECT_EQ(outcome.err, std::to_string(pairs + found_converted) +
                               " installations: 40 converted, " + std::to_string(found_converted) +
                               " already compatible, 0 failed; " +
                               std::to_string(pairs - found_converted) +
                               " installations with the Parm file of another\n");
}

// Which of two installations says whose the file is, by the order they are converted in: the
// one that reaches it by a link, after the other, finds it converted.
TEST_F(Once, SaysWhoseALinkedFileIsWhileTheRunHoldsIt) {
    struct Case {
        std::vector<std::string> args;
        std::multiset<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{"--jobs=1", "--batch=1", "-d", "work/a", "-d", "work/b"},
         {"work/a: converted", "work/b: the same Parm file as work/a"}},
        {{"--jobs=1", "--batch=1", "-d", "work/b", "-d", "work/a"},
         {"work/b: converted", "work/a: already compatible"}},
        {{"--jobs=1", "-d", "work/b", "-d", "work/a"},  // in one batch
         {"work/b: converted", "work/a: the same Parm file as work/b"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        fs::remove_all(work_);
        put_in_tree("b/calparm.dat", sample());
        fs::create_directory(at("a"));
        fs::create_symlink("../b/calparm.dat", at("a/calparm.dat"));
        const Outcome outcome = convert_all(row.args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(lines_of(outcome.out), row.lines);
        EXPECT_EQ(read_bytes(at("b/calparm.dat")), sample_converted());
    }
}

// Locks that anyone who may read a directory can take (a stranger's flock, exclusive on the
// root and shared on a directory below) neither refuse, skip nor hold up a run, even one that
// would wait; the run's own locks are where no one else may make a file.
// How often each file system is mounted, from the mount table's lines: the third field is the
// device; a line without one counts for none.
TEST(MountTable, CountsTheMountsOfEachDevice) {
    const parmconv::MountCounts counts = parmconv::posix::parse_mount_table(
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "23 22 0:21 / /tmp rw - tmpfs t rw\n"
        "24 22 8:1 /srv/a /mnt/a rw - ext4 /dev/sda1 rw\n"
        "25 22 259:65536 / /big rw - xfs /dev/nvme0n1p1 rw\n"
        "26 22 8:x / /bad rw - ext4 /dev/sdb rw\n"
        "27 22 0:22 / /no-end");
    EXPECT_FALSE(counts.one_path(makedev(8, 1)));
    EXPECT_TRUE(counts.one_path(makedev(0, 21)));
    EXPECT_TRUE(counts.one_path(makedev(259, 65536)));
    EXPECT_TRUE(counts.one_path(makedev(0, 22)));
    EXPECT_FALSE(counts.one_path(makedev(8, 2)));  // mounted since, or never told
    EXPECT_EQ(counts.by_device.size(), 4U);
}

TEST_F(Once, IsNeverHeldUpByAnotherUsersLocks) {
    lay_out();
    const int root = open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int below = open(at("s2").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(root, LOCK_EX), 0);
    ASSERT_EQ(flock(below, LOCK_SH), 0);
    const Outcome outcome = convert_all({"--wait", "work"});
    close(root);
    close(below);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "3 installations: 3 converted, 0 already compatible, 0 failed\n");
    if (running_as_root()) {
        struct stat place {};
        ASSERT_EQ(lstat("/run/parmconv", &place), 0);
        EXPECT_TRUE(S_ISDIR(place.st_mode));
        EXPECT_EQ(place.st_uid, 0U);
        EXPECT_EQ(place.st_mode & 07777, 0700U);
    }
}

using TracedOnce = Traced<Once>;

// The message of a run refused a tree that another run holds, with that run's process id.
const std::string held_text = R"(another run of parmconv-all is converting it, as process \d+)";
const std::regex held(held_text);

// Two real runs at once over one tree, or over a tree inside it: while the first is held in its
// conversion (its batch's first sync), the second is refused at once, or with --wait waits for it;
// the first converts all.
TEST_F(TracedOnce, RefusesASecondRunOverTheSameTreeOrOneInsideIt) {
    lay_out();
    Running first = start_held_after({"syncfs", "", 1, "the batch's first sync"},
                                     {PARMCONV_ALL, "--jobs=1", "work"}, root_, root_ / "trace");
    for (const char* tree : {"work", "work/s3"}) {
        const Outcome second = convert_all({tree});
        EXPECT_EQ(second.status, 1) << tree;
        EXPECT_TRUE(std::regex_search(second.err, held)) << second.err;
        EXPECT_NE(second.err.find("(give --wait to wait for it)\n"), std::string::npos);
    }
    Running waiting = start({{PARMCONV_ALL, "--wait", "work/s3"}, root_});
    const Outcome outcome = finish(first);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "3 installations: 3 converted, 0 already compatible, 0 failed\n");
    const Outcome waited = finish(waiting);
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.out, "work/s3: already compatible\n");
}

// A run whose tree another run lets go while it looks who holds it takes the tree then: it
// neither fails nor names a process 0. The second run is held in its fifth pause, the first of
// its look once taking the tree failed five times, while the first run (held in its first sync)
// goes on untraced and ends.
TEST_F(TracedOnce, TakesATreeLetGoWhileItLooksWhoHoldsIt) {
    lay_out();
    const fs::path first_trace = root_ / "first-trace";
    Running first = start_held({"-o", first_trace.string(), "-e", "trace=syncfs", "-e",
                                "inject=syncfs:delay_exit=8000000:when=1"},
                               "(DELAYED)", {PARMCONV_ALL, "--jobs=1", "work"}, root_, first_trace,
                               "in its first sync");
    const fs::path trace = root_ / "trace";
    Running second = start({under_strace({"-o", trace.string(), "-e", "trace=clock_nanosleep", "-e",
                                          "inject=clock_nanosleep:delay_enter=1000000:when=5"},
                                         {PARMCONV_ALL, "work"}),
                            root_});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_trace(trace).size() < 5 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(read_trace(trace).size(), 5U) << "the second run never paused a fifth time";
    kill(first.pid, SIGKILL);  // strace: the run it traced goes on, ends, and lets the tree go
    (void)finish(first);
    const Outcome outcome = finish(second);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("process"), std::string::npos) << outcome.err;
    for (const char* site : {"s1", "s2", "s3"}) {
        EXPECT_EQ(read_bytes(at(std::string(site) + "/calparm.dat")), sample_converted()) << site;
    }
}

// Another run holds a tree inside this one's: it is not searched, and fails, naming that run;
// the rest is converted.
TEST_F(TracedOnce, LeavesATreeInsideToTheRunThatHoldsIt) {
    lay_out();
    Running first = start_held_after({"fsync", "", 1, "the first new file's fsync"},
                                     {PARMCONV_ALL, "--jobs=1", "work/s2"}, root_, root_ / "trace");
    const Outcome outcome = convert_all({"work"});
    EXPECT_EQ(finish(first).status, 0);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const std::multiset<std::string> lines = lines_of(outcome.out);
    EXPECT_EQ(lines.count("work/s1: converted"), 1U) << outcome.out;
    EXPECT_EQ(lines.count("work/s3: converted"), 1U) << outcome.out;
    EXPECT_TRUE(
        std::regex_search(outcome.out, std::regex("work/s2: not searched: " + held_text + "\n")))
        << outcome.out;
    EXPECT_EQ(read_bytes(at("s2/calparm.dat")), sample_converted());
}

// Two runs that wait, given the same trees in opposite orders, take them in one order and never
// wait on each other: the first is held right after taking its first tree.
TEST_F(TracedOnce, NeverDeadlocksOverTreesGivenInOtherOrders) {
    lay_out();
    Running first =
        start_held_after({"pwrite64", "", 1, "the first lock's process id"},
                         {PARMCONV_ALL, "--wait", "work/s1", "work/s2"}, root_, root_ / "trace");
    Running second = start({{PARMCONV_ALL, "--wait", "work/s2", "work/s1"}, root_});
    const Outcome one = finish(first);
    const Outcome other = finish(second);
    EXPECT_FALSE(one.timed_out || other.timed_out);
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(read_bytes(at("s2/calparm.dat")), sample_converted());
}

}  // namespace
