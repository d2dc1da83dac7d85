// Two runs of parmconv-all.exe at one tree: while this process holds the tree's lock, as a run
// does, a run over the tree is refused at once, or with --wait waits for it; and a run over a
// tree around it does not search it. (Under wine, which has no private namespaces, the locks are
// the machine's named mutexes.)

#include "tree_lock.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_fixture.hpp"

namespace {

using namespace test;

// Takes the directory's lock as a run of parmconv-all would.
parmconv::TreeLock hold(const std::filesystem::path& directory) {
    parmconv::ParmDirectory pinned;
    pinned.handle.reset(CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    pinned.path = directory.wstring();
    parmconv::TreeLock lock;
    EXPECT_FALSE(parmconv::lock_tree(pinned, false, lock));
    EXPECT_TRUE(lock.mutex.valid());
    return lock;
}

TEST_F(ConversionRun, RefusesATreeAnotherRunHoldsOrWaitsForIt) {
    put(L"calparm.dat", sample());
    parmconv::TreeLock lock = hold(work_);
    const Outcome refused = run({parmconv_all({L"."}), work_});
    EXPECT_EQ(refused.status, 1U);
    EXPECT_NE(refused.err.find(".: another run of parmconv-all is converting it (give --wait to "
                               "wait for it)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(read_bytes(at(L"calparm.dat")), sample());
    Running waiting = start({parmconv_all({L"--wait", L"."}), work_});
    constexpr DWORD still_running = 258;  // WAIT_TIMEOUT, whose macro's suffix is l
    EXPECT_EQ(WaitForSingleObject(waiting.process, 500), still_running);
    ReleaseMutex(lock.mutex.get());  // as a run's end does
    lock.mutex.reset();
    const Outcome waited = finish(waiting);
    EXPECT_EQ(waited.status, 0U) << waited.err;
    EXPECT_EQ(waited.out, ".: converted" + line_end);
    EXPECT_EQ(read_bytes(at(L"calparm.dat")), sample_converted());
}

TEST_F(ConversionRun, LeavesATreeInsideToTheRunThatHoldsIt) {
    for (const wchar_t* site : {L"s1", L"s2"}) {
        std::filesystem::create_directory(at(site));
        put(std::wstring(site) + L"\\calparm.dat", sample());
    }
    const parmconv::TreeLock lock = hold(at(L"s2"));
    const Outcome outcome = run({parmconv_all({L"."}), work_});
    EXPECT_EQ(outcome.status, 1U);
    EXPECT_NE(outcome.out.find(".\\s1: converted\r\n"), std::string::npos) << outcome.out;
    EXPECT_NE(
        outcome.out.find(".\\s2: not searched: another run of parmconv-all is converting it\r\n"),
        std::string::npos)
        << outcome.out;
    EXPECT_EQ(read_bytes(at(L"s2\\calparm.dat")), sample());
}

}  // namespace
