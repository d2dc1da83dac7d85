// Symbolic links: the link stays and its target is rewritten, beside it, wherever it is; and in
// a directory another user owns, only the links that root or the file's owner made are followed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "hostile_directory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

TEST_F(ConversionRun, RewritesTheTargetOfASymbolicLink) {
    fs::create_directory(at("data"));
    put("data/real.dat", sample(), 0600);
    fs::create_symlink("data/real.dat", at("calparm.dat"));
    expect_converted(convert());
    EXPECT_EQ(fs::read_symlink(at("calparm.dat")), "data/real.dat");
    EXPECT_EQ(read_bytes(at("data/real.dat")), sample_converted());
    EXPECT_EQ(fs::status(at("data/real.dat")).permissions(), fs::perms(0600));
    EXPECT_EQ(listing(work_), (std::set<std::string>{"calparm.dat", "data"}));
    EXPECT_EQ(listing(at("data")), std::set<std::string>{"real.dat"});
}

// A link into another file system: the new file is made beside the target, where the rename
// can reach, not in the working directory.
TEST_F(ConversionRun, MakesTheNewFileBesideATargetOnAnotherFileSystem) {
    const char* script = R"(
        mnt=$1/mnt; mkdir "$mnt"
        mount -t tmpfs -o size=64k tmpfs "$mnt" || exit 99
        cp "$2" "$mnt/real.dat"
        ln -s ../mnt/real.dat calparm.dat
        "$3" >"$1/out" 2>"$1/err"; echo $? >"$1/status"
        cp "$mnt/real.dat" "$1/after"; ls -A "$mnt" >"$1/listing"
        umount "$mnt"
    )";
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    const Outcome outcome =
        run_in_mount_namespace(script, {root_, PARMCONV_SAMPLE, PARMCONV_PROGRAM}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "err"), "");
    EXPECT_EQ(text_of(root_ / "status"), "0\n");
    EXPECT_EQ(read_bytes(root_ / "after"), sample_converted());
    EXPECT_EQ(text_of(root_ / "listing"), "real.dat\n");
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

// A working directory deeper than PATH_MAX: no path is ever built, so a link is followed there
// as anywhere.
TEST_F(ConversionRun, FollowsALinkInAWorkingDirectoryDeeperThanAPath) {
    const std::string script = R"sh(
        i=0
        while [ $i -lt 20 ]; do cd -P "$(printf 'd%0249d' $i)" || exit 99; i=$((i+1)); done
        "$0"; echo "status $?"; cmp real.dat "$1" && echo same
    )sh";
    int dir = open(work_.c_str(), O_PATH | O_DIRECTORY);
    for (int k = 0; k < 20; ++k) {
        std::array<char, 256> name{};
        std::snprintf(name.data(), name.size(), "d%0249d", k);
        ASSERT_EQ(mkdirat(dir, name.data(), 0755), 0);
        const int next = openat(dir, name.data(), O_PATH | O_DIRECTORY);
        close(dir);
        dir = next;
    }
    write_bytes(root_ / "sample", sample());
    write_bytes(root_ / "expected", sample_converted());
    const int fd = openat(dir, "real.dat", O_WRONLY | O_CREAT, 0644);
    const Bytes bytes = sample();
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    ASSERT_EQ(symlinkat("real.dat", dir, "calparm.dat"), 0);
    close(dir);
    const Outcome outcome =
        run({{"sh", "-c", script, PARMCONV_PROGRAM, (root_ / "expected").string()}, work_});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, converted_message + "status 0\nsame\n");
}

// A link to a FIFO that a reader waits on: opening it for writing would let the reader go on,
// which no run may do, as opening some devices is an action in itself. Only what is known to be
// a regular file is ever opened.
TEST_F(ConversionRun, NeverOpensWhatIsNotARegularFile) {
    ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0666), 0);
    fs::create_symlink(root_ / "fifo", at("calparm.dat"));
    Running reader =
        start({{"sh", "-c", "exec 3<\"$0\"; echo opened", (root_ / "fifo").string()}, root_});
    expect_failure(convert(), "calparm.dat: not a regular file");
    EXPECT_FALSE(wait_for_output(reader, "opened", std::chrono::milliseconds(200)));
    kill(reader.pid, SIGKILL);
    finish(reader);
}

// Between two ordinary users sharing a setgid directory: the other user's link to the runner's
// own file elsewhere is refused, as following it would let that user choose what the runner's
// run rewrites.
TEST_F(HostileDirectory, AnotherUsersLinkCannotTurnARunAgainstTheRunnersOwnFile) {
    constexpr uid_t other_user = 1001;
    ASSERT_EQ(chown(work_.c_str(), other_user, users), 0);
    ASSERT_EQ(chmod(work_.c_str(), 02777), 0);
    const fs::path home = root_ / "home";
    fs::create_directory(home);
    write_bytes(home / "profile", pattern(100));
    ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((home / "profile").c_str(), nobody, nobody), 0);
    link(home / "profile", "calparm.dat", other_user);
    const Metadata before = metadata(home / "profile");
    expect_failure(convert_as_nobody(),
                   "calparm.dat: refusing to follow the symbolic link calparm.dat" + refused_link);
    EXPECT_EQ(read_bytes(home / "profile"), pattern(100));
    EXPECT_EQ(metadata(home / "profile"), before);
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

// Whose links are followed. Every layout starts from the directory of the site (nobody), with
// the site's own file mine/real.dat.
class LinkOwner;
struct LinkCase {
    const char* name;
    std::function<void(const LinkOwner&)> set_up;
    std::string converted;  // the file converted, in the work directory; else the reason
    std::string reason;
};

void PrintTo(const LinkCase& row, std::ostream* os) {
    *os << row.name;
}

class LinkOwner : public HostileDirectory, public testing::WithParamInterface<LinkCase> {
  public:
    using ConversionRun::at;
    using HostileDirectory::directory;
    using HostileDirectory::file;
    using HostileDirectory::link;
    [[nodiscard]] fs::path victim() const { return victim_; }
    [[nodiscard]] fs::path root() const { return root_; }
};

TEST_P(LinkOwner, DecidesWhetherTheLinkIsFollowed) {
    ASSERT_EQ(lchown(work_.c_str(), nobody, nobody), 0);
    directory("mine", nobody);
    file("mine/real.dat", nobody);
    GetParam().set_up(*this);
    const Outcome outcome = convert();
    if (GetParam().converted.empty()) {
        expect_failure(outcome, GetParam().reason);
    } else {
        expect_converted(outcome);
        EXPECT_EQ(read_bytes(at(GetParam().converted)), sample_converted());
    }
    expect_victim_intact();
}

const LinkCase link_cases[] = {
    {"an_attackers_link_to_roots_file",
     [](const LinkOwner& t) { t.link(t.victim(), "calparm.dat", nobody); }, "",
     "calparm.dat: refusing to follow the symbolic link calparm.dat" + refused_link},
    {"an_attackers_link_further_on",
     [](const LinkOwner& t) {
         t.link("mine/alias", "calparm.dat", 0);
         t.link(t.victim(), "mine/alias", nobody);
     },
     "", "calparm.dat: refusing to follow the symbolic link alias" + refused_link},
    {"an_attackers_link_named_to_forge_a_line",
     [](const LinkOwner& t) {
         t.link("mine/\x1b[2J\nOK. You're in business.", "calparm.dat", 0);
         t.link(t.victim(), "mine/\x1b[2J\nOK. You're in business.", nobody);
     },
     "",
     "calparm.dat: refusing to follow the symbolic link \\x1b[2J\\nOK. You're in business." +
         refused_link},
    {"an_attackers_link_to_roots_directory",
     [](const LinkOwner& t) {
         t.link("mine/secret/victim.dat", "calparm.dat", 0);
         t.link(t.root() / "secret", "mine/secret", nobody);
     },
     "", "calparm.dat: refusing to follow the symbolic link secret" + refused_link},
    {"roots_link_to_the_sites_file",
     [](const LinkOwner& t) { t.link("mine/real.dat", "calparm.dat", 0); }, "mine/real.dat", ""},
    {"the_sites_link_to_its_own_file",
     [](const LinkOwner& t) { t.link("mine/real.dat", "calparm.dat", nobody); }, "mine/real.dat",
     ""},
    {"the_sites_links_in_a_chain",
     [](const LinkOwner& t) {
         t.link("mine/alias", "calparm.dat", nobody);
         t.link("./real.dat", "mine/alias", nobody);
     },
     "mine/real.dat", ""},
    {"roots_link_moved_into_the_sites_directory",
     [](const LinkOwner& t) { t.link(t.victim(), "calparm.dat", 0); }, "",
     "calparm.dat: refusing to follow the symbolic link calparm.dat" + refused_directory},
    {"roots_link_in_roots_directory_to_the_sites_file",
     [](const LinkOwner& t) {
         t.directory("installed", 0);
         t.link("../mine/real.dat", "installed/link", 0);
         t.link("installed/link", "calparm.dat", nobody);
     },
     "mine/real.dat", ""},
    {"roots_link_in_a_directory_of_roots_that_a_group_may_write",
     [](const LinkOwner& t) {
         t.directory("installed", 0);
         fs::permissions(t.at("installed"), fs::perms(0775));
         t.link("../mine/real.dat", "installed/link", 0);
         t.link("installed/link", "calparm.dat", nobody);
     },
     "", "calparm.dat: refusing to follow the symbolic link link" + refused_directory},
    {"the_sites_link_in_a_directory_others_may_write",
     [](const LinkOwner& t) {
         t.directory("shared", 0);
         fs::permissions(t.at("shared"), fs::perms(01777));
         t.link("../mine/real.dat", "shared/link", nobody);
         t.link("shared/link", "calparm.dat", nobody);
     },
     "", "calparm.dat: refusing to follow the symbolic link link" + refused_directory},
    {"the_sites_link_with_a_second_hard_link",
     [](const LinkOwner& t) {
         t.link("mine/real.dat", "calparm.dat", nobody);
         ASSERT_EQ(
             linkat(AT_FDCWD, t.at("calparm.dat").c_str(), AT_FDCWD, t.at("mine/other").c_str(), 0),
             0);
     },
     "", "calparm.dat: refusing to follow the symbolic link calparm.dat" + refused_hard_link},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinkOwner, testing::ValuesIn(link_cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
