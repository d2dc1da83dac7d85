// Faults of the system itself, made real: a full disk, a file-size limit that cuts a write
// short, a directory that forbids removal or reading, a root without /dev or /proc. Each run
// either converts or keeps the old file, and says which.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "run_fixture.hpp"
#include "trace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

// A write that really fails: a tmpfs of a few pages, filled up, in a mount namespace of its own.
// The run and the copies of what it left happen inside, since the mount goes with the namespace.
TEST_F(ConversionRun, KeepsTheOldContentWhenTheDiskIsFull) {
    const char* script = R"(
        mnt=$1/mnt; mkdir "$mnt"
        mount -t tmpfs -o size=16k tmpfs "$mnt" || exit 99
        cp "$2" "$mnt/calparm.dat"
        dd if=/dev/zero of="$mnt/fill" bs=4096 2>/dev/null
        cd "$mnt"
        "$3" >"$1/out" 2>"$1/err"; echo $? >"$1/status"
        cp calparm.dat "$1/after"; ls -A >"$1/listing"
        cd / && umount "$mnt"
    )";
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    const Outcome outcome =
        run_in_mount_namespace(script, {root_, PARMCONV_SAMPLE, PARMCONV_PROGRAM}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "status"), "1\n");
    EXPECT_EQ(text_of(root_ / "out"), failure_message);
    EXPECT_EQ(text_of(root_ / "err"),
              "calparm.dat: cannot write the new file: No space left on device\n");
    EXPECT_EQ(read_bytes(root_ / "after"), sample());
    EXPECT_EQ(text_of(root_ / "listing"), "calparm.dat\nfill\n");
}

// A file-size limit below the new layout's size: the last part is written short, and the write
// of the rest fails. Whether SIGXFSZ comes ignored or at its default, the run ends by itself and
// keeps the old file.
TEST_F(ConversionRun, KeepsTheOldContentWhenTheFileSizeLimitCutsAWriteShort) {
    for (const char* disposition : {"", "trap '' XFSZ;"}) {
        SCOPED_TRACE(disposition);
        put("calparm.dat", sample());
        const Outcome outcome =
            run({{"sh", "-c", std::string(disposition) + " exec prlimit --fsize=300 \"$0\"",
                  PARMCONV_PROGRAM},
                 work_});
        EXPECT_EQ(outcome.signal, 0);
        expect_failure(outcome, "calparm.dat: cannot write the new file: File too large");
        EXPECT_EQ(read_bytes(at("calparm.dat")), sample());
        EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
    }
}

// A directory that allows adding entries but not removing them: the rename fails, so does the
// removal of the new file, and the message names the file left behind.
TEST_F(ConversionRun, NamesTheNewFileWhenItCannotBeRemoved) {
    if (!running_as_root()) {
        GTEST_SKIP() << "chattr +a needs root: run the tests as root";
    }
    put("calparm.dat", sample());
    const Outcome chattr = run({{"chattr", "+a", work_}, root_});
    ASSERT_EQ(chattr.status, 0) << chattr.err;
    const Outcome outcome = convert();
    const std::set<std::string> left = listing(work_);
    ASSERT_EQ(run({{"chattr", "-a", work_}, root_}).status, 0);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, failure_message);
    const std::regex reason(
        "calparm.dat: cannot rename the new file over it: Operation not permitted\n"
        "calparm.dat: cannot remove the new file (\\.calparm\\.dat\\.[\\w-]{6}), which is left "
        "behind: Operation not permitted\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(outcome.err, m, reason)) << outcome.err;
    EXPECT_EQ(left, (std::set<std::string>{"calparm.dat", m[1]}));
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample());
    EXPECT_EQ(read_bytes(at(m[1])), sample_converted());
}

// A directory that can be written and searched but not read cannot be opened to be synced: its
// file system is synced whole instead, so the rename is durable all the same, without a warning.
TEST_F(ConversionRun, MakesTheRenameDurableInADirectoryItMayNotRead) {
    put("calparm.dat", sample());
    ASSERT_EQ(chmod(work_.c_str(), 0333), 0);
    hand_over();
    const fs::path trace = root_ / "trace";
    std::vector<std::string> argv =
        running_as_root() ? as_nobody() : std::vector<std::string>{PARMCONV_PROGRAM};
    if (traceable) {
        argv = under_strace({"-o", trace, "-e", "trace=renameat2,syncfs"}, argv);
    }
    const Outcome outcome = run({argv, work_});
    ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
    expect_converted(outcome);
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
    if (traceable) {
        const std::vector<Call> calls = read_trace(trace);
        ASSERT_EQ(calls.size(), 2U);
        EXPECT_EQ(calls[0].name, "renameat2");
        EXPECT_EQ(calls[1].name, "syncfs");
    }
}

// On a file system that ignores letter case (exFAT, through FUSE, on a loop device), the exact
// name finds a file stored as CALPARM.DAT: it is replaced under the name it is stored under.
TEST_F(ConversionRun, KeepsTheStoredLetterCaseWhereCaseIsIgnored) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a loop device needs root: run the tests as root";
    }
    const char* script = R"(
        truncate -s 8M "$1/image" && mkfs.exfat "$1/image" >/dev/null || exit 99
        device=$(losetup -f --show "$1/image") || exit 98
        mnt=$1/mnt; mkdir "$mnt"
        mount.exfat-fuse "$device" "$mnt" >/dev/null || exit 97
        cp "$2" "$mnt/CALPARM.DAT"
        cd "$mnt" && [ -e calparm.dat ] || exit 96
        "$3" >"$1/out" 2>"$1/err"; echo $? >"$1/status"
        cp CALPARM.DAT "$1/after"; ls -A >"$1/listing"
        cd / && umount "$mnt"; losetup -d "$device"
    )";
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    const Outcome outcome =
        run_in_mount_namespace(script, {root_, PARMCONV_SAMPLE, PARMCONV_PROGRAM}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "err"), "");
    EXPECT_EQ(text_of(root_ / "status"), "0\n");
    EXPECT_EQ(read_bytes(root_ / "after"), sample_converted());
    EXPECT_EQ(text_of(root_ / "listing"), "CALPARM.DAT\n");
}

// In a bare chroot there may be no /dev and no /proc (here each is covered by an empty tmpfs, in
// a mount namespace): closed streams are occupied without /dev/null, and the file is reopened
// for update without /proc.
TEST_F(ConversionRun, WorksWithoutDevOrProc) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers' runtime needs /dev and /proc itself";
    }
    const char* script = R"(
        mount --make-private /dev 2>/dev/null; mount --make-private /proc 2>/dev/null
        mount -t tmpfs -o size=4k tmpfs /dev && mount -t tmpfs -o size=4k tmpfs /proc || exit 99
        [ ! -e /dev/null ] && [ ! -e /proc/self ] || exit 98
        cp "$3" calparm.dat
        "$1" <&- >&- 2>&-; echo $? >"$2/closed-status"
        cp calparm.dat "$2/closed-after"
        cp "$3" calparm.dat
        "$1" >"$2/out" 2>"$2/err"; echo $? >"$2/status"
        umount /proc /dev
    )";
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    const Outcome outcome =
        run_in_mount_namespace(script, {PARMCONV_PROGRAM, root_, PARMCONV_SAMPLE}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "closed-status"), "255\n");  // the message had nowhere to go
    EXPECT_EQ(read_bytes(root_ / "closed-after"), sample_converted());
    EXPECT_EQ(text_of(root_ / "status"), "0\n");
    EXPECT_EQ(text_of(root_ / "out"), converted_message);
    EXPECT_EQ(text_of(root_ / "err"), "");
    EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

// Without /proc the file is opened again by its name: a link swapped in at that name after the
// first look is never followed there, so the run fails and the link's target is left alone.
TEST_F(ConversionRun, WithoutProcNeverFollowsALinkSwappedInAfterTheFirstLook) {
    if (sanitized || !traceable) {
        GTEST_SKIP() << "needs a plain native build: the run is held under strace without /proc";
    }
    const char* script = R"(
        mount --make-private /proc 2>/dev/null
        mount -t tmpfs -o size=4k tmpfs /proc || exit 99
        strace -o "$2/trace" -P calparm.dat -e inject=openat:delay_exit=2000000:when=1 \
            "$1" >"$2/out" 2>"$2/both" &
        tries=0
        until grep -q DELAYED "$2/trace" 2>/dev/null || [ $tries -ge 1000 ]; do
            tries=$((tries + 1)); sleep 0.01
        done
        mv -f evil calparm.dat
        wait $!; echo $? >"$2/status"
        grep -v '^strace: ' "$2/both" >"$2/err"
        umount /proc
    )";
    put("calparm.dat", sample());
    write_bytes(root_ / "victim", pattern(197));
    std::filesystem::create_symlink(root_ / "victim", at("evil"));
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    const Outcome outcome =
        run_in_mount_namespace(script, {PARMCONV_PROGRAM, root_.string()}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "status"), "1\n");
    EXPECT_EQ(text_of(root_ / "err"), "calparm.dat: Too many levels of symbolic links\n");
    EXPECT_EQ(read_bytes(root_ / "victim"), pattern(197));
    EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
}

}  // namespace
