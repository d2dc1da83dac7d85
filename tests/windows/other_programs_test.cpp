// Other programs at the Parm file: one that holds it open, and one that reads it again and again
// while it is replaced, which must never find the name missing or the content partial.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <map>
#include <mutex>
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

// A scanner's brief handle, one that shares neither writing nor deletion for 150 ms just as the
// run begins, is waited out: the run converts once it has let go.
TEST_F(ConversionRun, WaitsOutABriefHandle) {
    put(L"calparm.dat", sample());
    HANDLE held = CreateFileW(at(L"calparm.dat").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread scanner([held] {
        Sleep(150);
        CloseHandle(held);
    });
    const Outcome outcome = convert();
    scanner.join();
    expect_converted(outcome);
    EXPECT_EQ(read_bytes(at(L"calparm.dat")), sample_converted());
}

// The file's identity, 0 where it cannot be told.
std::uint64_t index_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(file, &info) != 0
               ? (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow
               : 0;
}

std::uint64_t index_of(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const std::uint64_t index = index_of(file);
    CloseHandle(file);
    return index;
}

// A program that rewrites the file at offset 100 every 3 ms with a number it counts, opening it
// by name each time and sharing it for everything, and notes which file each write went to. When
// the run has ended, whatever it said, every file written still holds its last write, at the
// name or beside it: no write another program was told succeeded is lost, neither to the old
// file nor to the new one once it has the name; and a file left beside it is named. Run by
// parmconv.exe, parmconv-all.exe and parmconv-all.exe --backup.
TEST_F(ConversionRun, NoWriteIsLostWhateverTheRunSays) {
    constexpr DWORD offset = 100;
    std::mutex noted;
    std::map<std::uint64_t, std::uint32_t> last_write;  // the file's identity: the number
    std::atomic<bool> writing = false;
    std::atomic<bool> idle = true;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        std::uint32_t count = 0;
        bool run_seen = false;  // the run holds the file: what it read was written before
        while (!done) {
            idle = !writing;
            if (idle) {
                run_seen = false;
                Sleep(1);
                continue;
            }
            HANDLE file = CreateFileW(at(L"calparm.dat").c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                run_seen = run_seen || GetLastError() == ERROR_SHARING_VIOLATION;
                Sleep(3);
                continue;
            }
            ++count;
            DWORD put = 0;
            if (SetFilePointer(file, offset, nullptr, FILE_BEGIN) == offset &&
                WriteFile(file, &count, sizeof(count), &put, nullptr) != 0 &&
                put == sizeof(count) && run_seen) {
                const std::lock_guard lock(noted);
                last_write[index_of(file)] = count;
            }
            CloseHandle(file);
            Sleep(3);
        }
    });
    struct RunBy {
        const char* name;
        std::vector<std::wstring> argv;
    };
    const std::vector<RunBy> programs = {
        {"parmconv", {program().wstring()}},
        {"parmconv-all", parmconv_all({L"."})},
        {"parmconv-all --backup", parmconv_all({L"--backup", L"."})},
    };
    for (const auto& run_by : programs) {
        SCOPED_TRACE(run_by.name);
        int lost = 0;
        int said_changed = 0;
        int converted = 0;
        for (int k = 0; k < 40; ++k) {
            for (const std::wstring& name : listing(work_)) {
                std::filesystem::remove(at(name));
            }
            put(L"calparm.dat", sample());
            {
                const std::lock_guard lock(noted);
                last_write.clear();
            }
            writing = true;
            const Outcome outcome = run({run_by.argv, work_});
            writing = false;
            while (!idle) {
                Sleep(1);
            }
            converted += outcome.status == 0 ? 1 : 0;
            said_changed +=
                (outcome.out + outcome.err).find("changed during the run") != std::string::npos ? 1
                                                                                                : 0;
            std::map<std::uint64_t, Bytes> files;
            for (const std::wstring& name : listing(work_)) {
                files.emplace(index_of(at(name)), read_bytes(at(name)));
                const std::string shown = std::filesystem::path(name).string();
                EXPECT_TRUE(name == L"calparm.dat" ||
                            (outcome.out + outcome.err).find(shown) != std::string::npos)
                    << "run " << k << " left " << shown << " unnamed: " << outcome.out
                    << outcome.err;
            }
            const std::lock_guard lock(noted);
            for (const auto& [index, count] : last_write) {
                const auto found = files.find(index);
                std::uint32_t there = 0;
                if (found != files.end() && found->second.size() >= offset + sizeof(there)) {
                    std::memcpy(&there, &found->second.at(offset), sizeof(there));
                }
                if (there != count) {
                    ++lost;
                    ADD_FAILURE() << "run " << k << " lost write " << count << " (status "
                                  << outcome.status << "): " << outcome.out << outcome.err;
                }
            }
        }
        std::cout << "[ WRITER   ] " << run_by.name << ": " << converted
                  << " of 40 runs converted, " << said_changed << " said changed, " << lost
                  << " lost a write\n";
    }
    done = true;
    writer.join();
}

// Where the new file takes the name by the older rename (as under wine), one program writes the
// old file as soon as the run lets it go, in the moment before the rename, and another then
// tries to hold the new file open at the name, so that the old file could not be moved back
// (which the new file, shared with no one until the run is done, does not let it). The write
// lands past the bytes the run reads, in a file whose size it keeps: only its time tells. No
// write is lost: a run that converts saw none, and one that fails leaves the write at the name
// or names the old file's second name, which keeps it.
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
