// parmconv-all --backup and --restore held in their windows under strace: a backup's name taken
// by a link before the exchange, writers of both files right after it, a backup written after it
// was read, a failed exchange whose backup cannot be removed, a file swapped in where the backup
// is linked by name, a directory that cannot be synced.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "trace.hpp"
#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

class TracedBackup : public Traced<Tree> {};

// While a restore is between its checks and the exchange, the backup's name is given to a link
// to another file: the name gets it for a moment, and then the converted file back.
TEST_F(TracedBackup, NeverLeavesAtTheNameWhatTookTheBackupsName) {
    put_in_tree("a/calparm.dat", sample());
    ASSERT_EQ(convert_all({"--backup", "work"}).status, 0);
    write_bytes(root_ / "secret", pattern(300));
    fs::create_symlink("../../secret", at("a/link"));
    Running restore =
        start_held_before("renameat2", {PARMCONV_ALL, "--restore", "work"}, root_, root_ / "trace");
    fs::rename(at("a/link"), at("a/calparm.dat.bak"));
    const Outcome outcome = finish(restore);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "work/a: failed: calparm.dat: changed during the run\n");
    EXPECT_FALSE(fs::is_symlink(at("a/calparm.dat")));
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample_converted());
    EXPECT_TRUE(fs::is_symlink(at("a/calparm.dat.bak")));
    EXPECT_EQ(read_bytes(root_ / "secret"), pattern(300));
}

// Right after a restore's exchange, one program opens the converted file (now under the
// backup's name) for writing, and another the file at the name: the names are not exchanged
// back, which would put the second program's write under the backup's name; the converted file,
// with the first program's, is kept and named.
TEST_F(TracedBackup, KeepsTheWriteOfAProgramThatOpenedTheRestoredFile) {
    put_in_tree("a/calparm.dat", sample());
    ASSERT_EQ(convert_all({"--backup", "work"}).status, 0);
    Running restore = start_held_after({"renameat2", "", 1, "the exchange"},
                                       {PARMCONV_ALL, "--restore", "work"}, root_, root_ / "trace");
    int converted = -1;
    std::thread first([&] { converted = open(at("a/calparm.dat.bak").c_str(), O_WRONLY); });
    const int restored = open(at("a/calparm.dat").c_str(), O_WRONLY);
    first.join();
    const Outcome outcome = finish(restore);
    ASSERT_GE(restored, 0);
    ASSERT_GE(converted, 0);
    ASSERT_EQ(pwrite(restored, "R", 1, 0), 1);
    ASSERT_EQ(pwrite(converted, "C", 1, 0), 1);
    close(restored);
    close(converted);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out,
              "work/a: failed: calparm.dat: changed during the run; calparm.dat: the name holds "
              "the backup, and the converted file, with another program's changes, is kept as "
              "calparm.dat.bak\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat"))[0], 'R');
    EXPECT_EQ(read_bytes(at("a/calparm.dat.bak"))[0], 'C');
}

// A backup written by another program after the restore read it is not put back.
TEST_F(TracedBackup, RestoresNoBackupWrittenSinceItWasRead) {
    put_in_tree("a/calparm.dat", sample());
    ASSERT_EQ(convert_all({"--backup", "work"}).status, 0);
    // Held right after its read of the backup: the only read that strace sees of that file.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(held_for).count();
    Running restore = start_held(
        {"-o", (root_ / "trace").string(), "-P", at("a/calparm.dat.bak").string(), "-e",
         "trace=pread64", "-e", "inject=pread64:delay_exit=" + std::to_string(micros) + ":when=1"},
        "(DELAYED)", {PARMCONV_ALL, "--restore", "work"}, root_, root_ / "trace",
        "after the backup's read");
    Bytes written = sample();
    written[3] = 'W';
    write_bytes(at("a/calparm.dat.bak"), written);
    const Outcome outcome = finish(restore);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "work/a: failed: calparm.dat: changed during the run\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample_converted());
    EXPECT_EQ(read_bytes(at("a/calparm.dat.bak")), written);
}

// A conversion that fails at the exchange leaves no backup; one on a file system turned
// read-only, which cannot remove the backup it made either, names it, and the next run finishes
// what is left.
TEST_F(TracedBackup, NamesABackupItCouldNotRemove) {
    put_in_tree("a/calparm.dat", sample());
    const Outcome failed =
        run({under_strace({"-o", "/dev/null", "-e", "inject=renameat2:error=EIO"},
                          {PARMCONV_ALL, "--backup", "work"}),
             root_});
    EXPECT_EQ(failed.out,
              "work/a: failed: calparm.dat: cannot rename the new file over it: Input/output "
              "error\n");
    EXPECT_EQ(listing(at("a")), std::set<std::string>{"calparm.dat"});
    const Outcome outcome =
        run({under_strace({"-o", "/dev/null", "-e", "inject=renameat2:error=EROFS", "-e",
                           "inject=unlinkat:error=EROFS:when=1"},
                          {PARMCONV_ALL, "--backup", "work"}),
             root_});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out,
              "work/a: failed: calparm.dat: cannot rename the new file over it: Read-only file "
              "system; calparm.dat: cannot remove its backup calparm.dat.bak, which is left "
              "behind: Read-only file system\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
    EXPECT_EQ(listing(at("a")), (std::set<std::string>{"calparm.dat", "calparm.dat.bak"}));
    const Outcome rerun = convert_all({"--backup", "work"});
    EXPECT_EQ(rerun.out,
              "work/a: converted; backed up as calparm.dat.bak; finished an interrupted run\n");
}

// Without /proc the backup is linked by the file's name: a file swapped in at that name after
// the file was read is never kept as its backup. The run fails, the file swapped in stays where
// it was put, and no backup is left.
TEST_F(TracedBackup, WithoutProcNeverKeepsAFileSwappedInAsTheBackup) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers' runtime needs /proc itself";
    }
    const char* script = R"(
        mount --make-private /proc 2>/dev/null
        mount -t tmpfs -o size=4k tmpfs /proc || exit 99
        strace -f -o "$2/trace" -e trace=linkat -e inject=linkat:delay_enter=2000000:when=2 \
            "$1" --backup --jobs 1 work >"$2/out" 2>"$2/both" &
        tries=0
        until grep -q '"calparm.dat", [0-9]*, "calparm.dat.bak"' "$2/trace" 2>/dev/null ||
            [ $tries -ge 1000 ]; do
            tries=$((tries + 1)); sleep 0.01
        done
        mv -f work/a/tenants work/a/calparm.dat
        wait $!; echo $? >"$2/status"
        umount /proc
    )";
    put_in_tree("a/calparm.dat", sample());
    put_in_tree("a/tenants", pattern(197));
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    const Outcome outcome = run_in_mount_namespace(script, {PARMCONV_ALL, root_.string()}, root_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "status"), "1\n");
    EXPECT_EQ(text_of(root_ / "out"), "work/a: failed: calparm.dat: changed during the run\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), pattern(197));
    EXPECT_EQ(listing(at("a")), std::set<std::string>{"calparm.dat"});
}

// A restore whose directory cannot be synced has put the backup back all the same, and says so
// in its own word.
TEST_F(TracedBackup, SaysWhatWasRestoredWhenItsDirectoryCannotBeSynced) {
    put_in_tree("a/calparm.dat", sample());
    ASSERT_EQ(convert_all({"--backup", "work"}).status, 0);
    const Outcome outcome = run({under_strace({"-o", "/dev/null", "-e", "inject=fsync:error=EIO"},
                                              {PARMCONV_ALL, "--restore", "work"}),
                                 root_});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "work/a: restored; from calparm.dat.bak; calparm.dat: warning: restored, but cannot "
              "sync its directory: Input/output error\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
}

}  // namespace
