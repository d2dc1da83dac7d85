// Other programs at the Parm file: one that holds it open, and one that reads it again and again
// while it is replaced, which must never find the name missing or the content partial.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "run_fixture.hpp"

namespace {

using namespace test;

// Another program that holds the file open so that nobody else may write it: the run is
// refused at once, and runs again once the other program has gone.
TEST_F(ConversionRun, LeavesAFileThatAnotherProgramHoldsOpen) {
    for (const wchar_t* mode : {L"write", L"read"}) {
        put(L"calparm.dat", sample());
        Running holder =
            start({{helper().wstring(), L"hold", mode, at(L"calparm.dat").wstring()}, work_});
        ASSERT_TRUE(wait_for_output(holder, "ready"));
        const auto before = snapshot(work_);
        expect_failure(convert(), "calparm.dat: in use by another program");
        EXPECT_EQ(snapshot(work_), before);
        stop(holder);
        expect_converted(convert());
        EXPECT_EQ(read_bytes(at(L"calparm.dat")), sample_converted());
    }
}

// What a reader finds at the name while runs replace the file over and over: the old content or
// the new, whole, and never nothing. The old content is put back by a move of its own each time.
TEST_F(ConversionRun, AReaderNeverFindsTheNameMissingOrPartial) {
    const Bytes old_file = sample();
    const Bytes new_file = sample_converted();
    std::atomic<bool> done = false;
    std::atomic<int> reads = 0;
    std::atomic<int> missing = 0;
    std::atomic<int> partial = 0;
    put(L"calparm.dat", old_file);  // not atomic itself: before anyone reads
    std::thread reader([&] {
        while (!done) {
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
                    outcome.err.find("cannot rename the new file over it") != std::string::npos)
            << outcome.err;
        // A name that a reader holds open cannot be replaced: try until the reader lets go.
        put(L"old.tmp", old_file);
        while (MoveFileExW(at(L"old.tmp").c_str(), at(L"calparm.dat").c_str(),
                           MOVEFILE_REPLACE_EXISTING) == 0) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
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
