// Other programs at the Parm file: one that holds it open, and one that reads it again and again
// while it is replaced, which must never find the name missing or the content partial.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <iostream>
#include <string>
#include <string_view>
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
        const std::wstring_view name = mode;
        SCOPED_TRACE(std::string(name.begin(), name.end()));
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
// A run whose move found the old file written since, and could not move it back, fails and keeps
// it under the second name it gives, with the write.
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
    int kept = 0;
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
        for (const std::wstring& name : listing(work_)) {
            if (name == L"calparm.dat") {
                continue;
            }
            EXPECT_NE(outcome.status, 0);
            EXPECT_NE(outcome.err.find("another program's changes, is kept as " +
                                       std::filesystem::path(name).string()),
                      std::string::npos)
                << outcome.err;
            EXPECT_NE(read_bytes(at(name)), sample());
            std::filesystem::remove(at(name));
            ++kept;
        }
    }
    done = true;
    writer.join();
    std::cout << "[ WRITER   ] " << converted_runs << " of 24 runs converted; " << lost
              << " lost a write; " << kept << " kept the written old file\n";
    EXPECT_EQ(lost, 0);
}

std::uint64_t index_of(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info) != 0;
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return known ? (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow : 0;
}

// Where the new file takes the name by a move (as under wine), one program writes the old file
// as soon as the run lets it go, in the moment before the move, and another then holds the new
// file open at the name, so that the old file cannot be moved back. The write lands past the
// bytes the run reads, in a file whose size it keeps: only its time tells. No write is lost: a
// run that converts saw none, and one that fails leaves the write at the name or names the old
// file's second name, which keeps it.
TEST_F(ConversionRun, NeverLosesAWriteItCannotMoveBack) {
    constexpr DWORD beyond = 350;  // past the 342 bytes the run reads
    Bytes old_file = sample();
    old_file.resize(400);
    std::atomic<bool> done = false;
    std::atomic<bool> running = false;
    std::atomic<std::uint64_t> old_index = 0;
    std::atomic<int> writes = 0;
    std::atomic<bool> blocked = false;
    std::thread writer([&] {
        bool seen = false;  // the run holds the file, shared for reading alone
        while (!done) {
            if (!running) {
                seen = false;
                Sleep(1);
                continue;
            }
            HANDLE file = CreateFileW(at(L"calparm.dat").c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                seen = seen || GetLastError() == ERROR_SHARING_VIOLATION;
                continue;
            }
            BY_HANDLE_FILE_INFORMATION info{};
            DWORD moved = 0;
            if (seen && GetFileInformationByHandle(file, &info) != 0 &&
                ((std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow) == old_index &&
                SetFilePointer(file, beyond, nullptr, FILE_BEGIN) == beyond &&
                WriteFile(file, "W", 1, &moved, nullptr) != 0 && moved == 1) {
                ++writes;
            }
            CloseHandle(file);
            Sleep(1);  // lets the run's move in now and then
        }
    });
    std::thread blocker([&] {
        while (!done) {
            const std::uint64_t index = running ? index_of(at(L"calparm.dat")) : 0;
            if (blocked || index == 0 || index == old_index) {
                Sleep(0);
                continue;
            }
            HANDLE file = CreateFileW(at(L"calparm.dat").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                blocked = true;
                Sleep(600);
                CloseHandle(file);
            }
        }
    });
    int kept = 0;
    int moved_back = 0;
    for (int k = 0; k < 24; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        for (const std::wstring& name : listing(work_)) {
            std::filesystem::remove(at(name));
        }
        put(L"calparm.dat", old_file);
        old_index = index_of(at(L"calparm.dat"));
        writes = 0;
        blocked = false;
        running = true;
        const Outcome outcome = convert();
        running = false;
        Sleep(650);  // the writer and the blocker let go
        const Bytes at_name = read_bytes(at(L"calparm.dat"));
        const std::size_t named = outcome.err.find("is kept as .calparm.dat.");
        if (outcome.status == 0) {
            EXPECT_EQ(writes, 0) << "a converted run lost a write";
        } else if (named != std::string::npos) {
            const std::string kept_name = outcome.err.substr(named + 11, 19);
            const Bytes kept_file = read_bytes(work_ / kept_name);
            EXPECT_EQ(kept_file.size(), old_file.size()) << kept_name;
            EXPECT_EQ(kept_file.size() > beyond ? kept_file[beyond] : 0, 'W') << kept_name;
            EXPECT_EQ(at_name.size(), 342U);
            EXPECT_EQ(listing(work_),
                      (std::vector<std::wstring>{std::wstring(kept_name.begin(), kept_name.end()),
                                                 L"calparm.dat"}));
            ++kept;
        } else if (writes > 0) {  // moved back, or never moved while the writer held it
            EXPECT_EQ(at_name.size() > beyond ? at_name[beyond] : 0, 'W') << outcome.err;
            moved_back += outcome.err == "calparm.dat: changed during the run\r\n" ? 1 : 0;
        }
    }
    done = true;
    writer.join();
    blocker.join();
    std::cout << "[ MOVED    ] of 24 runs, " << moved_back << " put a changed old file back, "
              << kept << " kept it under its second name\n";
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
            const DWORD denied = ERROR_ACCESS_DENIED;  // not in the macro: its suffix is l
            ASSERT_EQ(GetLastError(), denied);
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
