// The built program, run in scratch directories: what it prints, its exit status, and what the
// directory holds afterwards. Cases that depend on permission bits run as an unprivileged user
// (when the tests run as root, through setpriv), and a full disk is a real, tiny tmpfs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

TEST_F(ConversionRun, ConvertsTheOldLayoutAndSaysSo) {
    put("calparm.dat", sample(), 0640);
    const Outcome outcome = convert();
    expect_converted(outcome);
    EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
    EXPECT_EQ(fs::status(at("calparm.dat")).permissions(), fs::perms(0640));
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

Bytes followed_by(Bytes bytes, const Bytes& tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// A file of the new layout's size, or a longer one that starts with the new layout's exact form
// (a converted file that gained a line end, say), is already compatible: not even its time stamp
// changes.
TEST_F(ConversionRun, LeavesACompatibleFileUntouched) {
    const Bytes converted_sample = converted(sample());
    for (const Bytes& file : {pattern(342), followed_by(converted_sample, {'\n'}),
                              followed_by(converted_sample, {'\r', '\n'}),
                              followed_by(converted_sample, Bytes(4096, 0))}) {
        put("calparm.dat", file);
        age("calparm.dat");
        const auto before = snapshot(work_);
        const Outcome outcome = convert();
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, compatible_message);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(snapshot(work_), before) << file.size() << " bytes";
    }
}

// Any other file is taken for the old layout: a short file is filled with zero, a longer one
// loses what follows its first 197 bytes.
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
    if (refusal.unprivileged) {
        hand_over();
    }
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
    const Outcome outcome =
        run_in_mount_namespace(script, {root_, PARMCONV_SAMPLE, PARMCONV_PROGRAM}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "status"), "1\n");
    EXPECT_EQ(text_of(root_ / "out"), failure_message);
    EXPECT_EQ(text_of(root_ / "err"),
              "calparm.dat: cannot write the new file: No space left on device\n");
    EXPECT_EQ(read_bytes(root_ / "after"), sample());
    EXPECT_EQ(text_of(root_ / "listing"), "calparm.dat\nfill\n");
}

// A file-size limit below the new layout's size: the last part is written short, and the write
// of the rest fails. Whether SIGXFSZ comes ignored or at its default, the run ends by itself and
// keeps the old file.
TEST_F(ConversionRun, KeepsTheOldContentWhenTheFileSizeLimitCutsAWriteShort) {
    for (const char* disposition : {"", "trap '' XFSZ;"}) {
        SCOPED_TRACE(disposition);
        put("calparm.dat", sample());
        const Outcome outcome =
            run({{"sh", "-c", std::string(disposition) + " exec prlimit --fsize=300 \"$0\"",
                  PARMCONV_PROGRAM},
                 work_});
        EXPECT_EQ(outcome.signal, 0);
        expect_failure(outcome, "calparm.dat: cannot write the new file: File too large");
        EXPECT_EQ(read_bytes(at("calparm.dat")), sample());
        EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
    }
}

// A directory that allows adding entries but not removing them: the rename fails, so does the
// removal of the new file, and the message names the file left behind.
TEST_F(ConversionRun, NamesTheNewFileWhenItCannotBeRemoved) {
    if (!running_as_root()) {
        GTEST_SKIP() << "chattr +a needs root: run the tests as root";
    }
    put("calparm.dat", sample());
    const Outcome chattr = run({{"chattr", "+a", work_}, root_});
    ASSERT_EQ(chattr.status, 0) << chattr.err;
    const Outcome outcome = convert();
    const std::set<std::string> left = listing(work_);
    ASSERT_EQ(run({{"chattr", "-a", work_}, root_}).status, 0);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, failure_message);
    const std::regex reason(
        "calparm.dat: cannot rename the new file over it: Operation not permitted\n"
        "calparm.dat: cannot remove the new file (\\.calparm\\.dat\\.[\\w-]{6}), which is left "
        "behind: Operation not permitted\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(outcome.err, m, reason)) << outcome.err;
    EXPECT_EQ(left, (std::set<std::string>{"calparm.dat", m[1]}));
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample());
    EXPECT_EQ(read_bytes(at(m[1])), converted(sample()));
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

// In a bare chroot there may be no /dev and no /proc (here each is covered by an empty tmpfs, in
// a mount namespace): closed streams are occupied without /dev/null, and the file is reopened
// for update without /proc.
TEST_F(ConversionRun, WorksWithoutDevOrProc) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers' runtime needs /dev and /proc itself";
    }
    const char* script = R"(
        mount -t tmpfs -o size=4k tmpfs /dev && mount -t tmpfs -o size=4k tmpfs /proc || exit 99
        [ ! -e /dev/null ] && [ ! -e /proc/self ] || exit 98
        cp "$3" calparm.dat
        "$1" <&- >&- 2>&-; echo $? >"$2/closed-status"
        cp calparm.dat "$2/closed-after"
        cp "$3" calparm.dat
        "$1" >"$2/out" 2>"$2/err"; echo $? >"$2/status"
    )";
    const Outcome outcome =
        run_in_mount_namespace(script, {PARMCONV_PROGRAM, root_, PARMCONV_SAMPLE}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "closed-status"), "255\n");  // the message had nowhere to go
    EXPECT_EQ(read_bytes(root_ / "closed-after"), converted(sample()));
    EXPECT_EQ(text_of(root_ / "status"), "0\n");
    EXPECT_EQ(text_of(root_ / "out"), converted_message);
    EXPECT_EQ(text_of(root_ / "err"), "");
    EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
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

// Two or more entries match ignoring case, and none exactly: nothing changes, and all are named.
TEST_F(ConversionRun, NamesEveryAmbiguousFile) {
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"CALPARM.DAT", "calparm.DAT"},
          {"CALPARM.DAT", "calparm.DAT", "CalParm.dat"}}) {
        for (const std::string& name : names) {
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
        for (const std::string& name : names) {
            EXPECT_NE(outcome.err.find(name), std::string::npos) << name;
        }
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), ','), names.size() - 1);
    }
}

TEST_F(ConversionRun, LeavesAHardLinkWithTheOldContent) {
    put("calparm.dat", sample());
    fs::create_hard_link(at("calparm.dat"), at("other.dat"));
    expect_converted(convert());
    EXPECT_EQ(read_bytes(at("calparm.dat")), converted(sample()));
    EXPECT_EQ(read_bytes(at("other.dat")), sample());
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
