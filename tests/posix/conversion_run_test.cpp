// The built program, run in scratch directories: what it prints, its exit status, and what the
// directory holds afterwards. Cases that depend on permission bits run as an unprivileged user
// (when the tests run as root, through setpriv).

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
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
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
    const Bytes converted_sample = sample_converted();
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
    EXPECT_EQ(read_bytes(at("calparm.dat")), expected_conversion(pattern(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileSize,
                         testing::Values(0, 1, 72, 100, 147, 196, 197, 198, 341, 343, 4096));

TEST_F(ConversionRun, ReadsOnlyTheStartOfAHugeFile) {
    put("calparm.dat", sample());
    fs::resize_file(at("calparm.dat"), std::uintmax_t{1} << 30);  // sparse: costs no disk
    expect_converted(convert());
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
}

// Files the program must refuse, leaving the directory exactly as it was.
struct Refusal {
    const char* name;
    std::function<void(const fs::path& work)> set_up;
    bool unprivileged;
    std::string reason;       // the line on standard error
    bool needs_root = false;  // to make the file in the scratch directory
};

void PrintTo(const Refusal& row, std::ostream* os) {
    *os << row.name;
}

class RefusedFile : public ConversionRun, public testing::WithParamInterface<Refusal> {};

// A character device: a node of the null device of the scratch directory's own, so that even a
// faulty program could replace nothing outside. Only root may make one (a user's link to the
// system's would be refused as a link, not as a device).
void make_null_device(const fs::path& path) {
    ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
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
     "calparm.dat: not a regular file", true},
    {"dangling_link", [](const fs::path& w) { fs::create_symlink("gone.dat", w / "calparm.dat"); },
     false, "calparm.dat: No such file or directory"},
    {"dangling_link_beside_a_case_variant",
     [](const fs::path& w) {
         fs::create_symlink("gone.dat", w / "calparm.dat");
         put_sample(w / "CALPARM.DAT", fs::perms(0644));
     },
     false, "calparm.dat: No such file or directory"},
    {"read_only_case_variant",
     [](const fs::path& w) { put_sample(w / "CALPARM.DAT", fs::perms(0444)); }, true,
     "CALPARM.DAT: Permission denied"},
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
    if (refusal.needs_root && !running_as_root()) {
        GTEST_SKIP() << "a device node needs root to make: run the tests as root";
    }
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
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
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
                    RefusedOutput{"broken_pipe", Stream::broken_pipe, "Broken pipe"},
                    RefusedOutput{"hung_up_terminal", Stream::hung_up, "Input/output error"}),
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
        EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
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
        EXPECT_EQ(read_bytes(at(entry)), is_converted ? sample_converted() : sample()) << entry;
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
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
    EXPECT_EQ(read_bytes(at("other.dat")), sample());
}

TEST_F(ConversionRun, IgnoresItsArguments) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-v", "--version"}, {"other.dat"}, {"", "a b"}}) {
        put("calparm.dat", sample());
        expect_converted(convert(args));
        EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
    }
}

}  // namespace
