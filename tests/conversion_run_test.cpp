// The built program, run in scratch directories: what it prints, its exit status, and what the
// directory holds afterwards. Cases that depend on permission bits run as an unprivileged user
// (when the tests run as root, through setpriv), and a full disk is a real, tiny tmpfs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "parm_bytes.hpp"
#include "program.hpp"

namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::converted;
using test::Launch;
using test::listing;
using test::Outcome;
using test::read_bytes;
using test::Stream;
using test::write_bytes;

const std::string converted_message = "OK. You're in business. The Parm file is now compatible.\n";
const std::string compatible_message = "The Parm file is already compatible.\n";
const std::string failure_message = "Unable to open Parm file ";

constexpr uid_t nobody = 65534;
bool running_as_root() {
    return geteuid() == 0;
}

Bytes sample() {
    return read_bytes(PARMCONV_SAMPLE);
}

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 31 + 7);
    }
    return bytes;
}

// What lstat and the bytes tell of one directory entry, to see that a run left it alone.
struct EntryState {
    fs::file_type type;
    mode_t mode;
    ino_t inode;
    timespec mtime;
    Bytes content;  // of a regular file
    friend bool operator==(const EntryState& a, const EntryState& b) {
        return a.type == b.type && a.mode == b.mode && a.inode == b.inode &&
               a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
               a.content == b.content;
    }
};

std::map<std::string, EntryState> snapshot(const fs::path& dir) {
    std::map<std::string, EntryState> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        struct stat st {};
        EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
        EntryState state{entry.symlink_status().type(), st.st_mode, st.st_ino, st.st_mtim, {}};
        if (S_ISREG(st.st_mode)) {
            state.content = read_bytes(entry.path());
        }
        entries.emplace(entry.path().filename().string(), state);
    }
    return entries;
}

class ConversionRun : public testing::Test {
  protected:
    void SetUp() override {
        root_ = test::make_scratch_directory("parmconv-test");
        work_ = root_ / "work";
        fs::create_directory(work_);
    }

    void TearDown() override {
        // Give every directory back its write bit, so that a non-root run can remove it.
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.is_directory() && !entry.is_symlink()) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
            }
        }
        fs::remove_all(root_);
    }

    fs::path at(const std::string& name) const { return work_ / name; }

    void put(const std::string& name, const Bytes& bytes, mode_t mode = 0644) const {
        write_bytes(at(name), bytes);
        ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
    }

    // Sets the file's modification time far in the past, so that any rewrite would show.
    void age(const std::string& name) const {
        const std::array<timespec, 2> times{{{1000000000, 0}, {1000000000, 0}}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
    }

    Outcome convert(std::vector<std::string> args = {}, Launch launch = {}) const {
        launch.argv.insert(launch.argv.begin(), PARMCONV_PROGRAM);
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.directory = work_;
        return test::run(launch);
    }

    // Runs the program as a user without privileges, who owns the work directory and all in it.
    // Run as root, that is nobody, through setpriv and a copy of the program it may execute;
    // otherwise it is the user running the tests.
    Outcome convert_unprivileged() const {
        if (!running_as_root()) {
            return convert();
        }
        for (const auto& entry : fs::recursive_directory_iterator(work_)) {
            EXPECT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0);
        }
        EXPECT_EQ(lchown(work_.c_str(), nobody, nobody), 0);
        return convert_as_nobody();
    }

    // Runs, as root, a copy of the program that nobody may execute, as nobody.
    Outcome convert_as_nobody() const {
        const fs::path program = root_ / "parmconv";
        fs::copy_file(PARMCONV_PROGRAM, program, fs::copy_options::overwrite_existing);
        return test::run(
            {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program}, work_});
    }

    fs::path root_;
    fs::path work_;
};

void expect_converted(const Outcome& outcome) {
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, converted_message);
    EXPECT_EQ(outcome.err, "");
}

void expect_failure(const Outcome& outcome, const std::string& reason) {
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, failure_message);
    EXPECT_EQ(outcome.err, reason + "\n");
}

TEST_F(ConversionRun, ConvertsTheOldLayoutAndSaysSo) {
    put("calparm.dat", sample(), 0640);
    const Outcome outcome = convert();
    expect_converted(outcome);
    EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
    EXPECT_EQ(fs::status(at("calparm.dat")).permissions(), fs::perms(0640));
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

TEST_F(ConversionRun, LeavesAFileOfTheNewLayoutsSizeUntouched) {
    put("calparm.dat", pattern(342));
    age("calparm.dat");
    const auto before = snapshot(work_);
    const Outcome outcome = convert();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, compatible_message);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(snapshot(work_), before);
}

// Any size but the new layout's is taken for the old layout: a short file is filled with zero,
// a longer one loses what follows its first 197 bytes.
class FileSize : public ConversionRun, public testing::WithParamInterface<std::size_t> {};

TEST_P(FileSize, IsConvertedFromItsFirstBytes) {
    put("calparm.dat", pattern(GetParam()));
    expect_converted(convert());
    EXPECT_EQ(read_bytes(at("calparm.dat")), converted(pattern(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileSize,
                         testing::Values(0, 1, 72, 100, 147, 196, 197, 198, 341, 343, 4096));

TEST_F(ConversionRun, ReadsOnlyTheStartOfAHugeFile) {
    put("calparm.dat", sample());
    fs::resize_file(at("calparm.dat"), std::uintmax_t{1} << 30);  // sparse: costs no disk
    expect_converted(convert());
    EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
}

// Files the program must refuse, leaving the directory exactly as it was.
struct Refusal {
    const char* name;
    std::function<void(const fs::path& work)> set_up;
    bool unprivileged;
    std::string reason;  // the line on standard error
};

void PrintTo(const Refusal& row, std::ostream* os) {
    *os << row.name;
}

class RefusedFile : public ConversionRun, public testing::WithParamInterface<Refusal> {};

// A character device: a node of the null device of the scratch directory's own where root may
// make one, so that even a faulty program could replace nothing outside; else a link to the
// system's, which a user cannot replace.
void make_null_device(const fs::path& path) {
    if (running_as_root()) {
        ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    } else {
        fs::create_symlink("/dev/null", path);
    }
}

void put_sample(const fs::path& path, fs::perms perms) {
    write_bytes(path, sample());
    fs::permissions(path, perms);
}

const Refusal refusals[] = {
    {"missing", [](const fs::path&) {}, false, "calparm.dat: No such file or directory"},
    {"directory", [](const fs::path& w) { fs::create_directory(w / "calparm.dat"); }, false,
     "calparm.dat: Is a directory"},
    {"fifo", [](const fs::path& w) { ASSERT_EQ(mkfifo((w / "calparm.dat").c_str(), 0644), 0); },
     false, "calparm.dat: not a regular file"},
    {"device", [](const fs::path& w) { make_null_device(w / "calparm.dat"); }, false,
     "calparm.dat: not a regular file"},
    {"dangling_link", [](const fs::path& w) { fs::create_symlink("gone.dat", w / "calparm.dat"); },
     false, "calparm.dat: No such file or directory"},
    // The process's own memory reads as a regular file that fails with an I/O error at offset 0.
    {"read_error",
     [](const fs::path& w) { fs::create_symlink("/proc/self/mem", w / "calparm.dat"); }, false,
     "calparm.dat: cannot read it: Input/output error"},
    {"read_only", [](const fs::path& w) { put_sample(w / "calparm.dat", fs::perms(0444)); }, true,
     "calparm.dat: Permission denied"},
    {"no_access", [](const fs::path& w) { put_sample(w / "calparm.dat", fs::perms(0)); }, true,
     "calparm.dat: Permission denied"},
    {"directory_not_writable",
     [](const fs::path& w) {
         put_sample(w / "calparm.dat", fs::perms(0644));
         fs::permissions(w, fs::perms(0555));
     },
     true, "calparm.dat: cannot create the new file: Permission denied"},
};

TEST_P(RefusedFile, LeavesEverythingAsItWas) {
    const Refusal& refusal = GetParam();
    refusal.set_up(work_);
    const auto before = snapshot(work_);
    expect_failure(refusal.unprivileged ? convert_unprivileged() : convert(), refusal.reason);
    EXPECT_EQ(snapshot(work_), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedFile, testing::ValuesIn(refusals),
                         [](const auto& row) { return std::string(row.param.name); });

// A write that really fails: a tmpfs of a few pages, filled up, in a mount namespace of its own.
// The run and the copies of what it left happen inside, since the mount goes with the namespace.
TEST_F(ConversionRun, KeepsTheOldContentWhenTheDiskIsFull) {
    const char* script = R"(
        mnt=$1/mnt; mkdir "$mnt"
        mount -t tmpfs -o size=16k tmpfs "$mnt" || exit 99
        cp "$2" "$mnt/calparm.dat"
        dd if=/dev/zero of="$mnt/fill" bs=4096 2>/dev/null
        cd "$mnt"
        "$3" >"$1/out" 2>"$1/err"; echo $? >"$1/status"
        cp calparm.dat "$1/after"; ls -A >"$1/listing"
    )";
    const std::string unshare = running_as_root() ? "-m" : "-rm";
    const Outcome outcome = test::run(
        {{"unshare", unshare, "sh", "-c", script, "sh", root_, PARMCONV_SAMPLE, PARMCONV_PROGRAM},
         work_});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto text = [&](const char* name) {
        const Bytes bytes = read_bytes(root_ / name);
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text("status"), "1\n");
    EXPECT_EQ(text("out"), failure_message);
    EXPECT_EQ(text("err"), "calparm.dat: cannot write the new file: No space left on device\n");
    EXPECT_EQ(read_bytes(root_ / "after"), sample());
    EXPECT_EQ(text("listing"), "calparm.dat\nfill\n");
}

// In a sticky directory a user may create and write files but not rename over another user's:
// the failure comes after the new file is complete, at the last step before the old one goes.
TEST_F(ConversionRun, KeepsTheOldContentWhenTheRenameFails) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs a file owned by another user: run the tests as root";
    }
    put("calparm.dat", sample(), 0666);
    const auto before = snapshot(work_);
    ASSERT_EQ(chmod(work_.c_str(), 01777), 0);
    expect_failure(convert_as_nobody(),
                   "calparm.dat: cannot rename the new file over it: Operation not permitted");
    EXPECT_EQ(snapshot(work_), before);
}

// A directory that can be written and searched but not read cannot be opened to be synced: the
// file is converted all the same, with a warning.
TEST_F(ConversionRun, WarnsWhenTheDirectoryCannotBeSynced) {
    put("calparm.dat", sample());
    ASSERT_EQ(chmod(work_.c_str(), 0333), 0);
    const Outcome outcome = convert_unprivileged();
    ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, converted_message);
    EXPECT_EQ(
        outcome.err,
        "calparm.dat: warning: converted, but cannot sync its directory: Permission denied\n");
    EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

// Standard output that refuses the message: the file is done, the status says the message was
// not delivered, and standard error says why.
struct RefusedOutput {
    const char* name;
    Stream out;
    std::string reason;
};

void PrintTo(const RefusedOutput& row, std::ostream* os) {
    *os << row.name;
}

class RefusedOutputRun : public ConversionRun, public testing::WithParamInterface<RefusedOutput> {};

TEST_P(RefusedOutputRun, EndsWith255AfterTheConversion) {
    put("calparm.dat", sample());
    Launch launch;
    launch.out = GetParam().out;
    const Outcome outcome = convert({}, launch);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.err, "standard output: " + GetParam().reason + "\n");
    EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

TEST_P(RefusedOutputRun, EndsWith255WhenAlreadyCompatible) {
    put("calparm.dat", pattern(342));
    Launch launch;
    launch.out = GetParam().out;
    const Outcome outcome = convert({}, launch);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(read_bytes(at("calparm.dat")), pattern(342));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RefusedOutputRun,
    testing::Values(RefusedOutput{"full", Stream::full, "No space left on device"},
                    RefusedOutput{"closed", Stream::closed, "Bad file descriptor"},
                    RefusedOutput{"broken_pipe", Stream::broken_pipe, "Broken pipe"}),
    [](const auto& row) { return std::string(row.param.name); });

// Started with standard streams closed, the run converts the file exactly and tells by its
// status whether the message could be delivered. (That no file takes descriptors 0 to 2 is seen
// in a trace, with the fault injection.)
TEST_F(ConversionRun, WritesNoMessageIntoTheFileWhenStartedWithClosedStreams) {
    struct Row {
        Stream in, out, err;
        int status;
    };
    for (const Row row : {Row{Stream::closed, Stream::captured, Stream::closed, 0},
                          Row{Stream::closed, Stream::closed, Stream::closed, 255},
                          Row{Stream::captured, Stream::closed, Stream::captured, 255}}) {
        put("calparm.dat", sample());
        Launch launch;
        launch.in = row.in;
        launch.out = row.out;
        launch.err = row.err;
        EXPECT_EQ(convert({}, launch).status, row.status);
        EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
        EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
    }
    fs::remove(at("calparm.dat"));
    Launch all_closed;
    all_closed.in = all_closed.out = all_closed.err = Stream::closed;
    EXPECT_EQ(convert({}, all_closed).status, 1);
    EXPECT_TRUE(listing(work_).empty());
}

// Which entry is the Parm file: the exact name if it exists, else the one entry that matches it
// ignoring letter case. Every entry is given the sample's old content.
struct CaseRule {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> converted;  // the others must stay as they were
    int status;
    std::string err;
};

void PrintTo(const CaseRule& row, std::ostream* os) {
    *os << row.name;
}

class CaseRuleRun : public ConversionRun, public testing::WithParamInterface<CaseRule> {};

TEST_P(CaseRuleRun, PicksTheRightFile) {
    const CaseRule& rule = GetParam();
    for (const std::string& entry : rule.entries) {
        put(entry, sample());
    }
    const Outcome outcome = convert();
    EXPECT_EQ(outcome.status, rule.status);
    EXPECT_EQ(outcome.out, rule.status == 0 ? converted_message : failure_message);
    EXPECT_EQ(outcome.err, rule.err);
    for (const std::string& entry : rule.entries) {
        const bool is_converted =
            std::find(rule.converted.begin(), rule.converted.end(), entry) != rule.converted.end();
        EXPECT_EQ(read_bytes(at(entry)), is_converted ? converted(sample()) : sample()) << entry;
    }
    EXPECT_EQ(listing(work_), std::set<std::string>(rule.entries.begin(), rule.entries.end()));
}

const CaseRule case_rules[] = {
    {"upper_case", {"CALPARM.DAT"}, {"CALPARM.DAT"}, 0, ""},
    {"mixed_case", {"Calparm.Dat"}, {"Calparm.Dat"}, 0, ""},
    {"exact_name_wins", {"calparm.dat", "CALPARM.DAT"}, {"calparm.dat"}, 0, ""},
    {"similar_names_do_not_match",
     {"calparm.dat.bak", "xcalparm.dat", "calparm.da"},
     {},
     1,
     "calparm.dat: No such file or directory\n"},
    {"a_left_over_new_file_is_ignored",
     {"calparm.dat", ".calparm.dat.a1B2c3"},
     {"calparm.dat"},
     0,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, CaseRuleRun, testing::ValuesIn(case_rules),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConversionRun, NamesEveryAmbiguousFile) {
    for (const char* name : {"CALPARM.DAT", "calparm.DAT", "CalParm.dat"}) {
        put(name, sample());
    }
    const auto before = snapshot(work_);
    const Outcome outcome = convert();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, failure_message);
    EXPECT_EQ(snapshot(work_), before);
    EXPECT_EQ(outcome.err.rfind(
                  "calparm.dat: more than one file matches its name ignoring letter case (", 0),
              0U)
        << outcome.err;
    for (const char* name : {"CALPARM.DAT", "calparm.DAT", "CalParm.dat"}) {
        EXPECT_NE(outcome.err.find(name), std::string::npos) << name;
    }
}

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

TEST_F(ConversionRun, LeavesAHardLinkWithTheOldContent) {
    put("calparm.dat", sample());
    fs::create_hard_link(at("calparm.dat"), at("other.dat"));
    expect_converted(convert());
    EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
    EXPECT_EQ(read_bytes(at("other.dat")), sample());
}

TEST_F(ConversionRun, KeepsPermissionBitsOwnerAndGroup) {
    for (const mode_t mode : {0600U, 0640U, 0666U, 0751U, 02755U}) {
        put("calparm.dat", sample());
        if (running_as_root()) {
            ASSERT_EQ(chown(at("calparm.dat").c_str(), nobody, 100), 0);
        }
        ASSERT_EQ(chmod(at("calparm.dat").c_str(), mode), 0);  // after chown, which clears setgid
        expect_converted(convert());
        struct stat st {};
        ASSERT_EQ(stat(at("calparm.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (running_as_root()) {
            EXPECT_EQ(st.st_uid, nobody);
            EXPECT_EQ(st.st_gid, 100U);
        }
    }
}

TEST_F(ConversionRun, IgnoresItsArguments) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-v", "--version"}, {"other.dat"}, {"", "a b"}}) {
        put("calparm.dat", sample());
        expect_converted(convert(args));
        EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
    }
}

}  // namespace
