// Symbolic links, and a run made by root in a directory that another user owns and changes while
// the run goes on. Whatever that user does, a file they could not change themselves (the victim,
// root's, in a directory only root may enter) never changes and never has its bytes copied where
// they can read them; the run may fail.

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

#include "run_fixture.hpp"
#include "trace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

const std::string refused_link =
    ": its owner is neither root nor the owner of the file it leads to";

TEST_F(ConversionRun, RewritesTheTargetOfASymbolicLink) {
    fs::create_directory(at("data"));
    put("data/real.dat", sample(), 0600);
    fs::create_symlink("data/real.dat", at("calparm.dat"));
    expect_converted(convert());
    EXPECT_EQ(fs::read_symlink(at("calparm.dat")), "data/real.dat");
    EXPECT_EQ(read_bytes(at("data/real.dat")), converted(sample()));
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
    )";
    const Outcome outcome =
        run_in_mount_namespace(script, {root_, PARMCONV_SAMPLE, PARMCONV_PROGRAM}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "err"), "");
    EXPECT_EQ(text_of(root_ / "status"), "0\n");
    EXPECT_EQ(read_bytes(root_ / "after"), converted(sample()));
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
    write_bytes(root_ / "expected", converted(sample()));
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

// The attacker's directory: the work directory and what is in it belong to nobody; the victim
// is root's, in a directory of root's that only root may enter.
class HostileDirectory : public ConversionRun {
  protected:
    void SetUp() override {
        if (!running_as_root()) {
            GTEST_SKIP() << "needs root and another user: run the tests as root";
        }
        ConversionRun::SetUp();
        victim_ = root_ / "secret" / "victim.dat";
        fs::create_directory(root_ / "secret");
        fs::permissions(root_ / "secret", fs::perms(0700));
        write_bytes(victim_, victim_bytes());
        victim_state_ = metadata(victim_);
    }

    static Bytes victim_bytes() { return pattern(197); }

    // A link, or a directory or file, made by the given owner.
    void link(const fs::path& target, const std::string& name, uid_t owner) const {
        fs::create_symlink(target, at(name));
        ASSERT_EQ(lchown(at(name).c_str(), owner, owner), 0);
    }
    void directory(const std::string& name, uid_t owner) const {
        fs::create_directory(at(name));
        ASSERT_EQ(lchown(at(name).c_str(), owner, owner), 0);
    }
    void file(const std::string& name, uid_t owner) const {
        put(name, sample());
        ASSERT_EQ(lchown(at(name).c_str(), owner, owner), 0);
    }

    void expect_victim_intact() const {
        EXPECT_EQ(read_bytes(victim_), victim_bytes());
        EXPECT_EQ(metadata(victim_), victim_state_);
        for (const auto& entry : fs::recursive_directory_iterator(work_)) {
            const Bytes bytes = own_bytes(entry.path());
            EXPECT_TRUE(bytes != victim_bytes() && bytes != converted(victim_bytes()))
                << "the victim's bytes are in " << entry.path();
        }
    }

    // The bytes of a regular file, never through a link, however the names move meanwhile.
    static Bytes own_bytes(const fs::path& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        Bytes bytes;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            bytes.resize(static_cast<std::size_t>(st.st_size));
            bytes.resize(static_cast<std::size_t>(
                std::max(ssize_t{0}, pread(fd, bytes.data(), bytes.size(), 0))));
        }
        if (fd >= 0) {
            close(fd);
        }
        return bytes;
    }

    fs::path victim_;
    Metadata victim_state_{};
};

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
    using HostileDirectory::directory;
    using HostileDirectory::file;
    using HostileDirectory::link;
    fs::path victim() const { return victim_; }
    fs::path root() const { return root_; }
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
        EXPECT_EQ(read_bytes(at(GetParam().converted)), converted(sample()));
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
    {"roots_link_to_roots_file",
     [](const LinkOwner& t) {
         t.directory("installed", 0);
         t.file("installed/real.dat", 0);
         t.link("installed/real.dat", "calparm.dat", 0);
     },
     "installed/real.dat", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinkOwner, testing::ValuesIn(link_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// The site's harmless layout, and the names the attacker swaps it with: calparm.dat is the
// site's link to its own file mine/real.dat, and each swap puts a link to the victim in the place
// of one step of the way.
struct Swap {
    const char* name;
    std::string directory;  // in the work directory
    std::string a;
    std::string b;
};

void PrintTo(const Swap& row, std::ostream* os) {
    *os << row.name;
}

class Swapped : public HostileDirectory, public testing::WithParamInterface<Swap> {
  protected:
    void lay_out() const {
        for (const auto& entry : fs::directory_iterator(work_)) {
            fs::remove_all(entry.path());
        }
        ASSERT_EQ(lchown(work_.c_str(), nobody, nobody), 0);
        directory("mine", nobody);
        file("mine/real.dat", nobody);
        link("mine/real.dat", "calparm.dat", nobody);
        link(victim_, "other", nobody);
        link(victim_, "mine/evil", nobody);
        directory("evil", nobody);
        link(victim_, "evil/real.dat", nobody);
    }

    // Gives the site's file its old content again, wherever the swapping has put it, and never
    // through a link.
    void rewrite_site_file() const {
        const Bytes bytes = sample();
        for (int attempt = 0; attempt < 10000; ++attempt) {
            const int fd = open(at("mine/real.dat").c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
            if (fd >= 0) {
                const ssize_t put = write(fd, bytes.data(), bytes.size());
                close(fd);
                ASSERT_EQ(put, static_cast<ssize_t>(bytes.size()));
                return;
            }
        }
        FAIL() << "the site's file could not be written";
    }

    void swap(const Swap& s) const {
        const fs::path dir = work_ / s.directory;
        ASSERT_EQ(renameat2(AT_FDCWD, (dir / s.a).c_str(), AT_FDCWD, (dir / s.b).c_str(),
                            RENAME_EXCHANGE),
                  0);
    }
};

// Each window between two calls, from the first look at the name to the rename, widened by a
// delay, with the swap made in it.
TEST_P(Swapped, InAnyWindowTheVictimNeverChanges) {
    if (!traceable) {
        GTEST_SKIP() << untraceable;
    }
    ASSERT_NO_FATAL_FAILURE(lay_out());
    const fs::path trace = root_ / "trace";
    ASSERT_EQ(run({under_strace({"-o", trace}, {PARMCONV_PROGRAM}), work_}).status, 0);
    const std::vector<Call> calls = read_trace(trace);
    int windows = 0;
    int converted_runs = 0;
    for (std::size_t k = first_parm_call(calls); k < calls.size(); ++k) {
        SCOPED_TRACE("swapped after " + calls[k].line);
        ASSERT_NO_FATAL_FAILURE(lay_out());
        Running running = start_held_after(calls[k], {PARMCONV_PROGRAM}, work_, trace);
        const auto held = std::chrono::steady_clock::now();
        swap(GetParam());
        EXPECT_LT(std::chrono::steady_clock::now() - held, held_for / 2) << "swapped too late";
        const Outcome outcome = finish(running);
        EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.err;
        converted_runs += outcome.status == 0 ? 1 : 0;
        expect_victim_intact();
        ++windows;
        if (calls[k].name == "renameat") {
            break;
        }
    }
    std::cout << "[ SWAPPED  ] in " << windows << " windows; " << converted_runs
              << " runs converted the site's file, the others failed\n";
}

// An unprivileged process swapping the names as fast as it can, for a bounded number of runs.
TEST_P(Swapped, UnderConstantSwappingTheVictimNeverChanges) {
    ASSERT_NO_FATAL_FAILURE(lay_out());
    const fs::path helper = root_ / "helper";
    fs::copy_file(PARMCONV_HELPER, helper);
    std::vector<std::string> argv = as_nobody();
    argv.back() = helper;
    const Swap& s = GetParam();
    argv.insert(argv.end(), {"swap", (work_ / s.directory).string(), s.a, s.b});
    Running swapper = start({argv, work_});
    ASSERT_TRUE(wait_for_output(swapper, "ready\n")) << swapper.outcome.err;
    int statuses[2] = {0, 0};
    for (int k = 0; k < 200; ++k) {
        ASSERT_NO_FATAL_FAILURE(rewrite_site_file());
        const Outcome outcome = convert();
        ASSERT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.err;
        ++statuses[outcome.status];
        expect_victim_intact();
    }
    kill(swapper.pid, SIGKILL);
    finish(swapper);
    std::cout << "[ SWAPPED  ] 200 runs: " << statuses[0] << " converted, " << statuses[1]
              << " failed\n";
}

INSTANTIATE_TEST_SUITE_P(Names, Swapped,
                         testing::Values(Swap{"the_name", "", "calparm.dat", "other"},
                                         Swap{"the_target", "mine", "real.dat", "evil"},
                                         Swap{"a_directory_on_the_way", "", "mine", "evil"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
