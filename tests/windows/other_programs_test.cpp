// Other programs at the Parm file: one that holds it open, and one that reads it again and again
// while it is replaced, which must never find the name missing or the content partial.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "run_fixture.hpp"

namespace {

using namespace test;

// Another program that holds the file open: for writing, with or without sharing it, for reading
// without sharing writes or its deletion, or for its attributes alone. The run is refused, at
// once or after its new file is made (the replacement is tried again for a moment), with nothing
// changed or left beside the file once the other program has gone, and runs again then. (Where
// the replacement needed the old file's second name, its removal waits for the other program to
// let the file go, as any removal of a file held open does on Windows.)
TEST_F(ConversionRun, LeavesAFileThatAnotherProgramHoldsOpen) {
    for (const wchar_t* mode :
         {L"write", L"read", L"write-shared", L"read-no-delete", L"attributes"}) {
        SCOPED_TRACE(std::string(mode, mode + wcslen(mode)));
        put(L"calparm.dat", sample());
        Running holder =
            start({{helper().wstring(), L"hold", mode, at(L"calparm.dat").wstring()}, work_});
        ASSERT_TRUE(wait_for_output(holder, "ready"));
        const auto before = snapshot(work_);
        expect_failure(convert(), "calparm.dat: in use by another program");
        stop(holder);
        EXPECT_EQ(snapshot(work_), before);
        expect_converted(convert());
        EXPECT_EQ(read_bytes(at(L"calparm.dat")), sample_converted());
    }
}

// A program that opens the file for writing over and over, and writes to it whenever it gets in
// after a run has opened it (which it sees as its own open being refused meanwhile): no such
// write may be lost from a run that says it converted the file, as the run read the file before.
TEST_F(ConversionRun, NoWriteIsLostToARunThatConverts) {
    std::atomic<bool> writing = false;
    std::atomic<bool> done = false;
    std::atomic<bool> run_seen = false;
    std::atomic<std::uint64_t> old_index = 0;
    std::atomic<int> writes_after = 0;
    std::thread writer([&] {
        while (!done) {
            if (!writing) {
                Sleep(1);
                continue;
            }
            HANDLE file = CreateFileW(at(L"calparm.dat").c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                run_seen = run_seen || GetLastError() == ERROR_SHARING_VIOLATION;
                Sleep(0);
                continue;
            }
            BY_HANDLE_FILE_INFORMATION info{};
            DWORD moved = 0;
            const bool old_file =
                GetFileInformationByHandle(file, &info) != 0 &&
                ((std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow) == old_index;
            if (old_file && run_seen && WriteFile(file, "W", 1, &moved, nullptr) != 0 &&
                moved == 1) {
                ++writes_after;
            }
            CloseHandle(file);
            Sleep(1);  // lets a run open the file now and then
        }
    });
    int converted_runs = 0;
    int lost = 0;
    for (int k = 0; k < 24; ++k) {
        put(L"calparm.dat", sample());
        HANDLE file = CreateFileW(at(L"calparm.dat").c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        ASSERT_NE(GetFileInformationByHandle(file, &info), 0);
        CloseHandle(file);
        old_index = (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow;
        run_seen = false;
        writes_after = 0;
        writing = true;
        const Outcome outcome = convert();
        writing = false;
        Sleep(5);  // a write under way ends
        converted_runs += outcome.status == 0 ? 1 : 0;
        lost += outcome.status == 0 && writes_after > 0 ? 1 : 0;
        EXPECT_EQ(listing(work_), std::vector<std::wstring>{L"calparm.dat"});
    }
    done = true;
    writer.join();
    std::cout << "[ WRITER   ] " << converted_runs << " of 24 runs converted; " << lost
              << " lost a write\n";
    EXPECT_EQ(lost, 0);
}

// What a reader finds at the name while runs replace the file over and over: the old content or
// the new, whole, and never nothing. The old content is put back by a move of its own each time.
TEST_F(ConversionRun, AReaderNeverFindsTheNameMissingOrPartial) {
    const Bytes old_file = sample();
    const Bytes new_file = sample_converted();
    std::atomic<bool> done = false;
    std::atomic<bool> restoring = false;  // the test puts the old file back: the reader waits
    std::atomic<int> reads = 0;
    std::atomic<int> missing = 0;
    std::atomic<int> partial = 0;
    put(L"calparm.dat", old_file);  // not atomic itself: before anyone reads
    std::thread reader([&] {
        while (!done) {
            if (restoring) {
                Sleep(0);
                continue;
            }
            HANDLE file = CreateFileW(at(L"calparm.dat").c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                const DWORD error = GetLastError();
                missing += error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 1 : 0;
                continue;
            }
            Bytes content(4096);
            DWORD got = 0;
            ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
            CloseHandle(file);
            content.resize(got);
            partial += content != old_file && content != new_file ? 1 : 0;
            ++reads;
        }
    });
    int converted_runs = 0;
    for (int k = 0; k < 40; ++k) {
        const Outcome outcome = convert();
        converted_runs += outcome.status == 0 && outcome.out == converted_message ? 1 : 0;
        EXPECT_TRUE(outcome.status == 0 ||
                    outcome.err.find("calparm.dat: in use by another program") == 0)
            << outcome.err;
        // A name that a reader holds open cannot be replaced: the reader stands aside, and
        // the old file is put back once it has let go.
        put(L"old.tmp", old_file);
        restoring = true;
        while (MoveFileExW(at(L"old.tmp").c_str(), at(L"calparm.dat").c_str(),
                           MOVEFILE_REPLACE_EXISTING) == 0) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        restoring = false;
    }
    done = true;
    reader.join();
    std::cout << "[ WATCHED  ] " << reads << " reads during " << converted_runs << " conversions\n";
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(partial, 0);
    EXPECT_GT(converted_runs, 0);
    EXPECT_GT(reads, 0);
}

}  // namespace
