// parmconv-all --backup and --restore: the old file kept beside the new one exactly as it was,
// put back only over its own unchanged conversion; a backup that is there already never
// overwritten or followed. And what --check foresees: what a backup would meet, and a directory
// that refuses the replacement.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "trace.hpp"
#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

class Backup : public Tree {
  protected:
    // The old file's very inode, with its times, mode and attributes, to find again in the
    // backup.
    struct stat status_of(const std::string& name) const {
        struct stat status {};
        EXPECT_EQ(lstat(at(name).c_str(), &status), 0) << name;
        return status;
    }
};

TEST_F(Backup, KeepsTheOldFileAndPutsItBack) {
    put_in_tree("a/calparm.dat", sample());
    put_in_tree("b/CALPARM.DAT", pattern(197));
    put_in_tree("done/calparm.dat", sample_converted());
    ASSERT_EQ(chmod(at("a/calparm.dat").c_str(), 0640), 0);
    const Outcome xattr =
        run({{"setfattr", "-n", "user.site", "-v", "north", at("a/calparm.dat")}, root_});
    ASSERT_EQ(xattr.status, 0) << xattr.err;
    age("a/calparm.dat");
    const struct stat old_a = status_of("a/calparm.dat");
    const Metadata metadata_a = metadata(at("a/calparm.dat"));

    const Outcome converted = convert_all({"--backup", "work"});
    EXPECT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(lines_of(converted.out),
              (std::multiset<std::string>{"work/a: converted; backed up as calparm.dat.bak",
                                          "work/b: converted; backed up as CALPARM.DAT.bak",
                                          "work/done: already compatible"}));
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample_converted());
    EXPECT_EQ(read_bytes(at("a/calparm.dat.bak")), sample());
    EXPECT_EQ(read_bytes(at("b/CALPARM.DAT.bak")), pattern(197));
    const struct stat backup = status_of("a/calparm.dat.bak");
    EXPECT_EQ(backup.st_ino, old_a.st_ino);
    EXPECT_EQ(backup.st_nlink, 1U);
    EXPECT_EQ(backup.st_mtim.tv_sec, old_a.st_mtim.tv_sec);
    EXPECT_EQ(metadata(at("a/calparm.dat.bak")), metadata_a);
    EXPECT_EQ(listing(at("done")), std::set<std::string>{"calparm.dat"});

    const Outcome check = convert_all({"--restore", "--check", "work"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(lines_of(check.out),
              (std::multiset<std::string>{"work/a: would restore", "work/b: would restore",
                                          "work/done: no backup to restore"}));
    EXPECT_EQ(check.err, "3 installations: 2 would restore, 1 with no backup, 0 failed\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample_converted());

    const Outcome restored = convert_all({"--restore", "--json", "work"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(restored.out.find(R"({"directory": "work/a", "outcome": "restored", "file": )"
                                R"("calparm.dat", "backup": "calparm.dat.bak", )"),
              std::string::npos)
        << restored.out;
    EXPECT_EQ(restored.err, "3 installations: 2 restored, 1 with no backup, 0 failed\n");
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
    EXPECT_EQ(status_of("a/calparm.dat").st_ino, old_a.st_ino);
    EXPECT_EQ(metadata(at("a/calparm.dat")), metadata_a);
    EXPECT_EQ(read_bytes(at("b/CALPARM.DAT")), pattern(197));
    EXPECT_EQ(listing(at("a")), std::set<std::string>{"calparm.dat"});
    EXPECT_EQ(listing(at("b")), std::set<std::string>{"CALPARM.DAT"});
}

// Whatever is at the backup's name already, a file or a link, is never overwritten or followed:
// that installation fails, saying so, in the preview as in the run, and nothing changes there.
TEST_F(Backup, NeverOverwritesOrFollowsABackupThatIsThere) {
    put_in_tree("file/calparm.dat", sample());
    put_in_tree("file/calparm.dat.bak", pattern(50));
    put_in_tree("link/calparm.dat", sample());
    put_in_tree("target", pattern(60));
    fs::create_symlink("../target", at("link/calparm.dat.bak"));
    const std::multiset<std::string> refused{
        "work/file: failed: calparm.dat: cannot keep its backup calparm.dat.bak: File exists",
        "work/link: failed: calparm.dat: cannot keep its backup calparm.dat.bak: File exists"};
    for (const char* check : {"--check", "--jobs=4"}) {
        const Outcome outcome = convert_all({"--backup", check, "work"});
        EXPECT_EQ(outcome.status, 1) << check;
        EXPECT_EQ(lines_of(outcome.out), refused) << check;
    }
    EXPECT_EQ(read_bytes(at("file/calparm.dat")), sample());
    EXPECT_EQ(read_bytes(at("file/calparm.dat.bak")), pattern(50));
    EXPECT_EQ(read_bytes(at("link/calparm.dat")), sample());
    EXPECT_EQ(read_bytes(at("target")), pattern(60));
    EXPECT_EQ(listing(at("file")), (std::set<std::string>{"calparm.dat", "calparm.dat.bak"}));
}

// A converted file changed since, or a backup that is not a regular file: nothing is put back,
// and both stay.
TEST_F(Backup, RestoresNothingThatChangedSince) {
    put_in_tree("changed/calparm.dat", sample());
    put_in_tree("fifo/calparm.dat", sample_converted());
    ASSERT_EQ(mkfifo(at("fifo/calparm.dat.bak").c_str(), 0644), 0);
    ASSERT_EQ(convert_all({"--backup", "work/changed"}).status, 0);
    Bytes edited = sample_converted();
    edited[5] = 'Q';
    write_bytes(at("changed/calparm.dat"), edited);
    const Outcome outcome = convert_all({"--restore", "work"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(lines_of(outcome.out),
              (std::multiset<std::string>{
                  "work/changed: failed: calparm.dat: changed since it was converted",
                  "work/fifo: failed: calparm.dat: refusing its backup calparm.dat.bak: not a "
                  "regular file"}));
    EXPECT_EQ(read_bytes(at("changed/calparm.dat")), edited);
    EXPECT_EQ(read_bytes(at("changed/calparm.dat.bak")), sample());
}

class TracedBackup : public Traced<Backup> {};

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

// What a real run would be refused for, the preview says without writing: a directory that
// takes new entries but lets none go, and one the runner may not write.
TEST_F(Tree, ForeseesADirectoryThatRefusesTheReplacement) {
    if (!running_as_root()) {
        GTEST_SKIP() << "chattr +a and another user need root: run the tests as root";
    }
    put_in_tree("append/calparm.dat", sample());
    put_in_tree("locked/calparm.dat", sample());
    hand_over();
    ASSERT_EQ(run({{"chattr", "+a", at("append")}, root_}).status, 0);
    ASSERT_EQ(chmod(at("locked").c_str(), 0555), 0);
    ASSERT_EQ(chmod(at("locked/calparm.dat").c_str(), 0666), 0);
    std::vector<std::string> argv = as_nobody("", PARMCONV_ALL_FILE);
    argv.insert(argv.end(), {"--check", work_.string()});
    const Outcome nobody = run({argv, root_});
    const Outcome root = convert_all({"--check", "work/append"});
    ASSERT_EQ(run({{"chattr", "-a", at("append")}, root_}).status, 0);
    ASSERT_EQ(chmod(at("locked").c_str(), 0755), 0);
    EXPECT_EQ(root.out,
              "work/append: failed: calparm.dat: cannot be replaced: its directory is "
              "append-only\n");
    EXPECT_NE(nobody.out.find(work_.string() + "/locked: failed: calparm.dat: cannot be replaced "
                                               "in its directory: Permission denied\n"),
              std::string::npos)
        << nobody.out;
    EXPECT_EQ(read_bytes(at("append/calparm.dat")), sample());
}

}  // namespace
