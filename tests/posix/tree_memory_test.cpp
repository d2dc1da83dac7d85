// What parmconv-all holds in memory: each job's workspace is held only as far as it is used (the
// room for a file's attributes, most of it, only where a file has some), so that many jobs over
// files without attributes hold little.

#include <gtest/gtest.h>

#include <string>

#include "program.hpp"
#include "tree_fixture.hpp"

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

}  // namespace
