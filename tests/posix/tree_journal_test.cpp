// parmconv-all --journal: each line appended, as it ends, to a file the caller names, between a
// line for the run's start and one for its end; and the files it must not write refused before
// anything changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

class Journal : public Tree {
  protected:
    [[nodiscard]] fs::path journal() const { return root_ / "journal.jsonl"; }
};

const std::regex begun(
    R"x(\{"journal": "begun", "time": "20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ", "version": )x"
    R"x("[0-9.]+", "task": "(convert|check|restore|check-restore)"\})x");
const std::regex ended(R"x(\{"journal": "ended", "time": "20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ", )x"
                       R"x("summary": "(.*)"\})x");

// The lines of the journal, in order.
std::vector<std::string> journal_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(text_of(file));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each run's account follows the one before, whatever standard output shows: the objects of
// --json, one per installation, between the run's first line and its last.
TEST_F(Journal, AppendsEachRunsLinesBetweenItsStartAndItsEnd) {
    put_in_tree("a/calparm.dat", sample());
    put_in_tree("b/calparm.dat", sample_converted());
    const Outcome first = convert_all({"--journal", journal().string(), "work"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(lines_of(first.out),
              (std::multiset<std::string>{"work/a: converted", "work/b: already compatible"}));
    struct stat made {};
    ASSERT_EQ(stat(journal().c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600U);
    const Outcome second = convert_all({"--journal", journal().string(), "--check", "work"});
    ASSERT_EQ(second.status, 0) << second.err;

    const std::vector<std::string> lines = journal_lines(journal());
    ASSERT_EQ(lines.size(), 8U) << text_of(journal());
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[0], m, begun) && m[1] == "convert") << lines[0];
    EXPECT_EQ((std::multiset<std::string>{lines[1], lines[2]}),
              (std::multiset<std::string>{
                  R"({"directory": "work/a", "outcome": "converted", "file": "calparm.dat", )"
                  R"("line": "work/a: converted"})",
                  R"({"directory": "work/b", "outcome": "compatible", "file": "calparm.dat", )"
                  R"("line": "work/b: already compatible"})"}));
    EXPECT_TRUE(std::regex_match(lines[3], m, ended) &&
                m[1] == "2 installations: 1 converted, 1 already compatible, 0 failed")
        << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], m, begun) && m[1] == "check") << lines[4];
    EXPECT_TRUE(std::regex_match(lines[7], m, ended)) << lines[7];
}

struct Refused {
    const char* name;
    const char* reason;
    void (*make)(const fs::path& journal);
};

void PrintTo(const Refused& row, std::ostream* os) {
    *os << row.name;
}

class JournalRefused : public Journal, public testing::WithParamInterface<Refused> {};

// A journal the run must not write ends the run before it changes anything, saying why, and
// what the name held is left as it was.
TEST_P(JournalRefused, ChangesNothing) {
    put_in_tree("a/calparm.dat", sample());
    GetParam().make(journal());
    const std::string target = fs::exists(root_ / "target") ? text_of(root_ / "target") : "";
    const Outcome outcome = convert_all({"--journal", journal().string(), "work"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "parmconv-all: the journal " + journal().string() + ": " + GetParam().reason + "\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
    if (fs::exists(root_ / "target")) {
        EXPECT_EQ(text_of(root_ / "target"), target);
    }
}

void make_target(const fs::path& journal) {
    write_bytes(journal.parent_path() / "target", Bytes{'k', 'e', 'p', 't', '\n'});
}

const Refused refused[] = {
    {"a_symbolic_link", "a symbolic link, never followed",
     [](const fs::path& journal) {
         make_target(journal);
         fs::create_symlink(journal.parent_path() / "target", journal);
     }},
    {"a_link_to_nowhere", "a symbolic link, never followed",
     [](const fs::path& journal) { fs::create_symlink(journal.parent_path() / "none", journal); }},
    {"a_hard_link", "a file with other names (hard links)",
     [](const fs::path& journal) {
         make_target(journal);
         fs::create_hard_link(journal.parent_path() / "target", journal);
     }},
    {"a_fifo_with_no_reader", "No such device or address",
     [](const fs::path& journal) { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }},
    {"a_directory", "Is a directory",
     [](const fs::path& journal) { fs::create_directory(journal); }},
    {"written_by_others", "another user's, or others may write it",
     [](const fs::path& journal) {
         write_bytes(journal, {});
         fs::permissions(journal, fs::perms::group_write, fs::perm_options::add);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, JournalRefused, testing::ValuesIn(refused),
                         [](const auto& row) { return std::string(row.param.name); });

// Another user's journal, which root would otherwise append to.
TEST_F(Journal, RefusesAnotherUsersJournal) {
    if (!running_as_root()) {
        GTEST_SKIP() << "only root may give a file to another user";
    }
    put_in_tree("a/calparm.dat", sample());
    write_bytes(journal(), {});
    ASSERT_EQ(chown(journal().c_str(), 65534, 65534), 0);
    const Outcome outcome = convert_all({"--journal", journal().string(), "work"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("another user's, or others may write it"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
}

// One run at a time appends to a journal: another that holds it refuses this one, which
// changes nothing.
TEST_F(Journal, RefusesAJournalAnotherRunHolds) {
    put_in_tree("a/calparm.dat", sample());
    const int held = open(journal().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
    const Outcome outcome = convert_all({"--journal", journal().string(), "work"});
    close(held);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "parmconv-all: the journal " + journal().string() + ": in use by another run\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
    EXPECT_EQ(text_of(journal()), "");
}

// A journal that refuses a line (its disk really full) is said once, and the run goes on: every
// installation converted, and its report whole.
TEST_F(Journal, GoesOnWhenTheJournalIsFull) {
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    put_in_tree("a/calparm.dat", sample());
    put_in_tree("b/calparm.dat", sample());
    const std::string script = R"(
        mkdir "$1/full" && mount -t tmpfs -o size=4k parmconv-full "$1/full" || exit 98
        head -c 1M /dev/zero >"$1/full/fill" 2>/dev/null
        "$2" --journal "$1/full/journal.jsonl" "$3" >"$1/out" 2>"$1/err"; echo $? >"$1/status"
        ls -l "$1/full" >"$1/listing"; umount "$1/full"
    )";
    const Outcome outcome = run_in_mount_namespace(script, {root_, PARMCONV_ALL, work_}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "status"), "0\n");
    EXPECT_EQ(lines_of(text_of(root_ / "out")),
              (std::multiset<std::string>{work_.string() + "/a: converted",
                                          work_.string() + "/b: converted"}));
    EXPECT_EQ(text_of(root_ / "err"),
              "parmconv-all: warning: the journal: No space left on device: it lacks every line "
              "from here on\n2 installations: 2 converted, 0 already compatible, 0 failed\n")
        << text_of(root_ / "listing");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample_converted());
    EXPECT_EQ(read_bytes(at("b/calparm.dat")), sample_converted());
}

}  // namespace
