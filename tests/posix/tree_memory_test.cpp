// What parmconv-all holds in memory: each job's workspace is held only as far as it is used (the
// room for a file's attributes, most of it, only where a file has some), so that many jobs over
// files without attributes hold little; and nothing that grows with the tree.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>

#include "program.hpp"
#include "tree_fixture.hpp"
#include "walk_directory.hpp"

namespace {

using namespace test;

// A sanitizer's shadow memory would be counted with the program's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

class Memory : public Tree {
  protected:
    void SetUp() override {
        Tree::SetUp();
        if (!traceable) {
            GTEST_SKIP()
                << "under an emulator, the emulator's memory is counted with the program's";
        }
        if (sanitized) {
            GTEST_SKIP() << "a sanitizer's shadow memory is counted with the program's";
        }
    }
};

// 128 jobs over 300 installations without attributes: 295 KiB of workspace each, were it held
// whole, would be 37 MiB.
TEST_F(Memory, ManyJobsHoldLittle) {
    for (int k = 0; k < 300; ++k) {
        put_in_tree(std::string("s") + std::to_string(k) + "/calparm.dat", sample());
    }
    const Outcome outcome = convert_all({"--jobs=128", "work"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_LT(outcome.peak_memory_kib, 16 * 1024);
    EXPECT_EQ(read_bytes(at("s299/calparm.dat")), sample_converted());
}

// What a run holds does not grow with the tree: the directories on the way down and those given,
// and the files of the installations in flight, not every directory walked nor every
// installation converted (which took some 300 bytes each). Where the scratch file system is
// mounted twice, a bind mount might show any directory again, and each one walked is kept.
TEST_F(Memory, DoesNotGrowWithTheTree) {
    struct stat scratch {};
    ASSERT_EQ(stat(work_.c_str(), &scratch), 0);
    if (!parmconv::count_mounts().one_path(scratch.st_dev)) {
        GTEST_SKIP() << "the scratch directory's file system is mounted more than once here";
    }
    constexpr std::array<int, 2> sizes{1000, 16000};
    std::array<long, 2> peaks{};
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        std::filesystem::remove_all(work_);
        for (int site = 0; site < sizes.at(k); ++site) {
            put_in_tree("site" + std::to_string(site) + "/calparm.dat", sample());
        }
        const Outcome outcome = convert_all({"--jobs=1", "--check", "work"});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        peaks.at(k) = outcome.peak_memory_kib;
    }
    EXPECT_LT(peaks[1] - peaks[0], 1024)
        << peaks[0] << " KiB over 1,000, " << peaks[1] << " KiB over 16,000";
}

}  // namespace
