// The built parmconv.exe, run in scratch directories: what it prints, its exit status, and what
// the directory holds afterwards. Run under wine, these show what wine can: see the notes at
// the cases it cannot.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "run_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

TEST_F(ConversionRun, ConvertsTheOldLayoutAndSaysSoWithTheSystemsLineEnd) {
    put(L"calparm.dat", sample());
    expect_converted(convert());
    EXPECT_EQ(read_bytes(at(L"calparm.dat")), sample_converted());
    EXPECT_EQ(listing(work_), std::vector<std::wstring>{L"calparm.dat"});
}

// Every call takes wide characters: a directory of any name works. (A working directory
// cannot be deeper than MAX_PATH for a program that is not declared long-path aware; a long path
// to the file itself, through a link, is in unix_side_test.sh.)
TEST_F(ConversionRun, WorksInADirectoryOfAnyName) {
    const fs::path dir = work_ / L"Donn\u00e9es \u6771\u4eac \u0416";
    fs::create_directory(dir);
    write_bytes(dir / L"calparm.dat", sample());
    expect_converted(run({{program().wstring()}, dir}));
    EXPECT_EQ(read_bytes(dir / L"calparm.dat"), sample_converted());
}

// Attributes and the creation time are the old file's, as a rewrite in place keeps them, and the
// archive attribute is set, as on any write, for incremental backups to see. Wine keeps no
// creation time of its own (the test's is not kept either): there only the attributes can be
// seen.
TEST_F(ConversionRun, KeepsTheAttributesAndTheCreationTime) {
    const struct {
        DWORD before;
        DWORD after;
    } cases[] = {
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
    };
    for (const auto& attributes : cases) {
        SCOPED_TRACE(attributes.before);
        put(L"calparm.dat", sample());
        ASSERT_NE(SetFileAttributesW(at(L"calparm.dat").c_str(), attributes.before), 0);
        expect_converted(convert());
        EXPECT_EQ(snapshot(work_).at(L"calparm.dat").attributes, attributes.after);
        SetFileAttributesW(at(L"calparm.dat").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    put(L"calparm.dat", sample());
    HANDLE file = CreateFileW(at(L"calparm.dat").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME created{0x12345678, 0x01c00000};  // in 2001
    ASSERT_NE(SetFileTime(file, &created, nullptr, nullptr), 0);
    CloseHandle(file);
    const EntryState before = snapshot(work_).at(L"calparm.dat");
    expect_converted(convert());
    const EntryState after = snapshot(work_).at(L"calparm.dat");
    EXPECT_EQ(after.content, sample_converted());
    const std::uint64_t set =
        (std::uint64_t{created.dwHighDateTime} << 32U) | created.dwLowDateTime;
    if (before.creation == set) {
        EXPECT_EQ(after.creation, before.creation);
    } else {
        std::cout << "[   NOTE   ] this file system keeps no creation time of its own\n";
    }
}

Bytes followed_by(Bytes bytes, const Bytes& tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

TEST_F(ConversionRun, LeavesACompatibleFileUntouched) {
    for (const Bytes& file : {pattern(342), followed_by(sample_converted(), {'\r', '\n'})}) {
        put(L"calparm.dat", file);
        const auto before = snapshot(work_);
        const Outcome outcome = convert();
        EXPECT_EQ(outcome.status, 0U);
        EXPECT_EQ(outcome.out, compatible_message);
        EXPECT_EQ(snapshot(work_), before) << file.size() << " bytes";
    }
}

TEST_F(ConversionRun, ConvertsAnyOtherSizeFromItsFirstBytes) {
    for (const std::size_t size : {0U, 100U, 197U, 343U, 4096U}) {
        put(L"calparm.dat", pattern(size));
        expect_converted(convert());
        EXPECT_EQ(read_bytes(at(L"calparm.dat")), expected_conversion(pattern(size)))
            << size << " bytes";
    }
}

// Files the program must refuse, leaving the directory exactly as it was, with the system's
// reason as the user reads it (wine's words, in English: the tests run under wine), one line
// without the system's full stop; or where the system says only that access is denied, what
// refuses.
struct Refusal {
    const char* name;
    std::function<void(const fs::path& work)> set_up;
    const char* reason;
};

void PrintTo(const Refusal& row, std::ostream* os) {
    *os << row.name;
}

class RefusedFile : public ConversionRun, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedFile, LeavesEverythingAsItWas) {
    GetParam().set_up(work_);
    const auto before = snapshot(work_);
    expect_failure(convert(), std::string("calparm.dat: ") + GetParam().reason);
    EXPECT_EQ(snapshot(work_), before);
}

// Run by root, wine opens a read-only file for writing where Windows refuses: the program
// checks the attribute itself.
const Refusal refusals[] = {
    {"missing", [](const fs::path&) {}, "File not found"},
    {"directory", [](const fs::path& w) { fs::create_directory(w / "calparm.dat"); },
     "is a folder"},
    {"read_only_attribute",
     [](const fs::path& w) {
         write_bytes(w / "calparm.dat", sample());
         ASSERT_NE(SetFileAttributesW((w / "calparm.dat").c_str(), FILE_ATTRIBUTE_READONLY), 0);
     },
     "is read-only"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedFile, testing::ValuesIn(refusals),
                         [](const auto& row) { return std::string(row.param.name); });

// The file system ignores letter case: the file is found under any of them, and keeps its name.
// (Several variants of the name in one directory cannot be made from a Windows program under
// wine, which opens the existing one: unix_side_test.sh makes them from the Unix side.)
TEST_F(ConversionRun, FindsTheFileUnderAnyLetterCase) {
    for (const wchar_t* name : {L"CALPARM.DAT", L"Calparm.Dat"}) {
        put(name, sample());
        expect_converted(convert());
        EXPECT_EQ(read_bytes(at(name)), sample_converted());
        EXPECT_EQ(listing(work_), std::vector<std::wstring>{name});
        std::filesystem::remove(at(name));
    }
}

// A symbolic link named calparm.dat stays, and the file it leads to is rewritten, beside it.
// Wine's CreateSymbolicLinkW makes no link (and says it did): there unix_side_test.sh makes one.
TEST_F(ConversionRun, RewritesTheTargetOfASymbolicLink) {
    fs::create_directory(at(L"data"));
    put(L"data/real.dat", sample());
    if (CreateSymbolicLinkW(at(L"calparm.dat").c_str(), L"data\\real.dat", 0) == 0 ||
        !fs::is_symlink(at(L"calparm.dat"))) {
        GTEST_SKIP() << "no symbolic link can be made here: see unix_side_test.sh";
    }
    expect_converted(convert());
    EXPECT_TRUE(fs::is_symlink(at(L"calparm.dat")));
    EXPECT_EQ(read_bytes(at(L"data/real.dat")), sample_converted());
    EXPECT_EQ(listing(at(L"data")), std::vector<std::wstring>{L"real.dat"});
}

// A standard output that refuses the message: the file is converted, the status says so.
TEST_F(ConversionRun, EndsWith255WhenStandardOutputRefusesTheMessage) {
    for (const Stream out : {Stream::broken_pipe, Stream::closed}) {
        put(L"calparm.dat", sample());
        Launch launch;
        launch.out = out;
        const Outcome outcome = convert({}, launch);
        EXPECT_EQ(outcome.status, 255U);
        EXPECT_NE(outcome.err.find("standard output"), std::string::npos) << outcome.err;
        EXPECT_EQ(read_bytes(at(L"calparm.dat")), sample_converted());
        EXPECT_EQ(listing(work_), std::vector<std::wstring>{L"calparm.dat"});
    }
}

TEST_F(ConversionRun, IgnoresItsArguments) {
    for (const std::vector<std::wstring>& args :
         {std::vector<std::wstring>{L"/?"}, {L"--help"}, {L"other.dat", L"a b"}}) {
        put(L"calparm.dat", sample());
        expect_converted(convert(args));
        EXPECT_EQ(read_bytes(at(L"calparm.dat")), sample_converted());
    }
}

}  // namespace
