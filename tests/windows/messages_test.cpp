// One text for one thing in every mode, and names written one way on both streams.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_fixture.hpp"

namespace {

using namespace test;

// A backup already there is told in one text whether the run only checks or converts; a
// restore refuses a folder at the backup's name, saying so.
TEST_F(ConversionRun, TellsABackupInTheWayInOneText) {
    put(L"calparm.dat", sample());
    put(L"calparm.dat.bak", sample_converted());
    const std::string expected =
        ".: failed: calparm.dat: cannot keep its backup calparm.dat.bak: File exists\r\n";
    for (const std::vector<std::wstring>& args :
         {std::vector<std::wstring>{L"--check", L"--backup", L"."},
          std::vector<std::wstring>{L"--backup", L"."}}) {
        const Outcome outcome = run({parmconv_all(args), work_});
        EXPECT_EQ(outcome.status, 1U);
        EXPECT_EQ(outcome.out, expected) << outcome.err;
    }
    std::filesystem::remove(at(L"calparm.dat.bak"));
    std::filesystem::create_directory(at(L"calparm.dat.bak"));
    put(L"calparm.dat", sample_converted());
    const Outcome restore = run({parmconv_all({L"--restore", L"."}), work_});
    EXPECT_EQ(restore.out,
              ".: failed: calparm.dat: refusing its backup calparm.dat.bak: is a folder\r\n");
    EXPECT_EQ(read_bytes(at(L"calparm.dat")), sample_converted());
}

// A folder given by a name outside the system's code page is found and named as given: the
// command line is read in its wide form, and written in UTF-8, three bytes a character for most
// of the world's scripts.
TEST_F(ConversionRun, TakesAFolderOfAnyNameOnTheCommandLine) {
    struct Folder {
        const wchar_t* name;
        const char* utf8;
    };
    const std::vector<Folder> names = {
        {L"Donn\u00e9es \u6771\u4eac",
         "Donn\xc3\xa9"
         "es \xe6\x9d\xb1\xe4\xba\xac"},
        {L"\u6771\u4eac", "\xe6\x9d\xb1\xe4\xba\xac"},
    };
    for (const auto& folder : names) {
        SCOPED_TRACE(folder.utf8);
        const std::wstring name = folder.name;
        std::filesystem::create_directory(at(name));
        put(name + L"\\calparm.dat", sample());
        const Outcome outcome = run({parmconv_all({name}), work_});
        EXPECT_EQ(outcome.status, 0U) << outcome.err;
        EXPECT_EQ(outcome.out, std::string(folder.utf8) + ": converted\r\n");
        EXPECT_EQ(read_bytes(at(name + L"\\calparm.dat")), sample_converted());
    }
}

// A folder's path keeps its backslashes as they are, on standard error as on standard output.
TEST_F(ConversionRun, WritesAPathOneWayOnBothStreams) {
    const std::wstring missing = (work_ / L"no such\\folder").wstring();
    const Outcome outcome = run({parmconv_all({missing}), work_});
    EXPECT_EQ(outcome.status, 2U);  // a folder given that is not there
    const std::string shown = std::filesystem::path(missing).string();
    EXPECT_EQ(outcome.err.rfind("parmconv-all: " + shown + ": ", 0), 0U) << outcome.err;
}

}  // namespace
