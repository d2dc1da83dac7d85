// parmconv-all --backup and --restore: the old file kept beside the new one exactly as it was,
// put back only over its own unchanged conversion; a backup that is there already never
// overwritten or followed. And what --check foresees: what a backup would meet, and a directory
// that refuses the replacement.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test;

class Backup : public Tree {
  protected:
    // The old file's very inode, with its times, mode and attributes, to find again in the
    // backup.
    [[nodiscard]] struct stat status_of(const std::string& name) const {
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
    put_in_tree("grown/calparm.dat", sample());
    put_in_tree("fifo/calparm.dat", sample_converted());
    ASSERT_EQ(mkfifo(at("fifo/calparm.dat.bak").c_str(), 0644), 0);
    ASSERT_EQ(convert_all({"--backup", "work/changed", "work/grown"}).status, 0);
    Bytes edited = sample_converted();
    edited[5] = 'Q';
    write_bytes(at("changed/calparm.dat"), edited);
    Bytes grown = sample_converted();
    grown.push_back('+');  // a byte appended after the conversion
    write_bytes(at("grown/calparm.dat"), grown);
    const Outcome outcome = convert_all({"--restore", "work"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(lines_of(outcome.out),
              (std::multiset<std::string>{
                  "work/changed: failed: calparm.dat: changed since it was converted",
                  "work/grown: failed: calparm.dat: changed since it was converted",
                  "work/fifo: failed: calparm.dat: refusing its backup calparm.dat.bak: not a "
                  "regular file"}));
    EXPECT_EQ(read_bytes(at("changed/calparm.dat")), edited);
    EXPECT_EQ(read_bytes(at("changed/calparm.dat.bak")), sample());
    EXPECT_EQ(read_bytes(at("grown/calparm.dat")), grown);
}

// A backup that another program holds a lease on, holds open for writing or has mapped writable
// (whose stores change no time stamp) is in use: the restore fails at once, and puts it back once
// the program has gone.
TEST_F(Backup, LeavesABackupThatAnotherProgramHolds) {
    put_in_tree("a/calparm.dat", sample());
    ASSERT_EQ(convert_all({"--backup", "work"}).status, 0);
    for (const char* kind : {"lease-write", "open-for-writing", "mapped-writable"}) {
        SCOPED_TRACE(kind);
        Running holder = start({{PARMCONV_HELPER, "hold", kind, at("a/calparm.dat.bak")}, work_});
        ASSERT_TRUE(wait_for_output(holder, "ready\n")) << holder.outcome.err;
        const Outcome outcome = convert_all({"--restore", "work"});
        kill(holder.pid, SIGTERM);
        finish(holder);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out,
                  "work/a: failed: calparm.dat: in use by another program calparm.dat.bak\n");
        EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample_converted());
    }
    EXPECT_EQ(convert_all({"--restore", "work"}).status, 0);
    EXPECT_EQ(read_bytes(at("a/calparm.dat")), sample());
}

// A backup is only what a run could have made: a regular file, not a link, of one link, the
// file's owner's and group's. Anything else at its name is refused, by the preview as by the
// run, and both files stay as they are: a tenant's file planted beside root's, a hard link to a
// file elsewhere, a symbolic link, a directory, a second name of the converted file itself.
TEST_F(Backup, RestoresOnlyWhatARunCouldHaveMade) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a tenant's own file needs another user: run the tests as root";
    }
    const auto plant = [this](const std::string& site) {
        put_in_tree(site + "/calparm.dat", sample_converted());
        return at(site + "/calparm.dat.bak");
    };
    // The tenant's bytes convert to the very file at the name: only the dropped texts differ.
    Bytes tenants = sample();
    tenants[40] = 'T';
    write_bytes(plant("tenant"), tenants);
    ASSERT_EQ(lchown(at("tenant/calparm.dat.bak").c_str(), nobody, nobody), 0);
    write_bytes(root_ / "elsewhere.dat", sample());
    fs::create_hard_link(root_ / "elsewhere.dat", plant("linked"));
    fs::create_symlink("../../elsewhere.dat", plant("symlink"));
    fs::create_directory(plant("directory"));
    plant("itself");
    fs::create_hard_link(at("itself/calparm.dat"), at("itself/calparm.dat.bak"));
    const std::string refused = ": failed: calparm.dat: refusing its backup calparm.dat.bak: ";
    const std::multiset<std::string> lines{
        "work/tenant" + refused + "not of the file's owner and group",
        "work/linked" + refused + "it has other links",
        "work/symlink" + refused + "a symbolic link",
        "work/directory" + refused + "not a regular file",
        "work/itself" + refused + "it is the file itself"};
    for (const char* mode : {"--check", "--jobs=2"}) {
        const Outcome outcome = convert_all({"--restore", mode, "work"});
        EXPECT_EQ(outcome.status, 1) << mode;
        EXPECT_EQ(lines_of(outcome.out), lines) << mode;
    }
    for (const char* site : {"tenant", "linked", "symlink", "directory", "itself"}) {
        EXPECT_EQ(read_bytes(at(std::string(site) + "/calparm.dat")), sample_converted()) << site;
    }
    EXPECT_EQ(read_bytes(at("tenant/calparm.dat.bak")), tenants);
    EXPECT_EQ(read_bytes(root_ / "elsewhere.dat"), sample());
    EXPECT_TRUE(fs::is_symlink(at("symlink/calparm.dat.bak")));
}

// What a stopped run left, the next finishes, and the preview foresees: a backup that is a
// second name of the file (a conversion stopped before the exchange, with its new file beside
// it), and a backup that is the conversion of the file at the name (a restore stopped after the
// exchange). A new file's name that holds bytes of its own is named and kept.
TEST_F(Backup, FinishesWhatAStoppedRunLeft) {
    put_in_tree("linked/calparm.dat", sample());
    fs::create_hard_link(at("linked/calparm.dat"), at("linked/calparm.dat.bak"));
    Bytes partial = sample_converted();
    partial.resize(100);
    write_bytes(at("linked/.calparm.dat.aaaaaa"), partial);
    put_in_tree("swapped/calparm.dat", sample());
    put_in_tree("swapped/calparm.dat.bak", sample_converted());
    put_in_tree("foreign/calparm.dat", sample());
    put_in_tree("foreign/.calparm.dat.bbbbbb", pattern(100));
    const Outcome check = convert_all({"--check", "--backup", "work/linked"});
    EXPECT_EQ(check.out,
              "work/linked: would convert; .calparm.dat.aaaaaa is beside it, left by an earlier "
              "run; would finish an interrupted run\n");
    const Outcome backup = convert_all({"--backup", "work/linked", "work/foreign"});
    EXPECT_EQ(backup.status, 0) << backup.out;
    EXPECT_EQ(lines_of(backup.out),
              (std::multiset<std::string>{
                  "work/linked: converted; backed up as calparm.dat.bak; finished an interrupted "
                  "run",
                  "work/foreign: converted; backed up as calparm.dat.bak; .calparm.dat.bbbbbb is "
                  "beside it, left by an earlier run"}));
    EXPECT_EQ(listing(at("linked")), (std::set<std::string>{"calparm.dat", "calparm.dat.bak"}));
    EXPECT_EQ(read_bytes(at("linked/calparm.dat.bak")), sample());
    EXPECT_EQ(read_bytes(at("foreign/.calparm.dat.bbbbbb")), pattern(100));

    const Outcome restore = convert_all({"--restore", "work/swapped"});
    EXPECT_EQ(restore.status, 0) << restore.out;
    EXPECT_EQ(restore.out,
              "work/swapped: restored; from calparm.dat.bak; finished an interrupted run\n");
    EXPECT_EQ(listing(at("swapped")), std::set<std::string>{"calparm.dat"});
    EXPECT_EQ(read_bytes(at("swapped/calparm.dat")), sample());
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
    put_in_tree("immutable/calparm.dat", sample());
    put_in_tree("restorable/calparm.dat", sample_converted());
    put_in_tree("restorable/calparm.dat.bak", sample());
    ASSERT_EQ(run({{"chattr", "+a", at("append")}, root_}).status, 0);
    ASSERT_EQ(run({{"chattr", "+a", at("restorable")}, root_}).status, 0);
    ASSERT_EQ(run({{"chattr", "+i", at("immutable")}, root_}).status, 0);
    ASSERT_EQ(chmod(at("locked").c_str(), 0555), 0);
    ASSERT_EQ(chmod(at("locked/calparm.dat").c_str(), 0666), 0);
    std::vector<std::string> argv = as_nobody("", PARMCONV_ALL_FILE);
    argv.insert(argv.end(), {"--check", work_.string()});
    const Outcome nobody = run({argv, root_});
    argv.at(argv.size() - 2) = "--jobs=1";
    argv.back() = at("locked");
    const Outcome nobody_run = run({argv, root_});
    const Outcome root = convert_all({"--check", "work/append", "work/immutable"});
    const Outcome restore = convert_all({"--check", "--restore", "work/restorable"});
    ASSERT_EQ(run({{"chattr", "-a", at("append")}, root_}).status, 0);
    ASSERT_EQ(run({{"chattr", "-a", at("restorable")}, root_}).status, 0);
    ASSERT_EQ(run({{"chattr", "-i", at("immutable")}, root_}).status, 0);
    ASSERT_EQ(chmod(at("locked").c_str(), 0755), 0);
    EXPECT_EQ(lines_of(root.out),
              (std::multiset<std::string>{
                  "work/append: failed: calparm.dat: cannot be replaced: its directory is "
                  "append-only",
                  "work/immutable: failed: calparm.dat: cannot be replaced: its directory is "
                  "immutable"}));
    EXPECT_EQ(restore.out,
              "work/restorable: failed: calparm.dat: cannot be replaced: its "
              "directory is append-only\n");
    // The preview gives the reason the run then meets.
    for (const Outcome& outcome : {nobody, nobody_run}) {
        EXPECT_NE(outcome.out.find(work_.string() + "/locked: failed: calparm.dat: cannot create "
                                                    "the new file: Permission denied\n"),
                  std::string::npos)
            << outcome.out;
    }
    EXPECT_EQ(read_bytes(at("append/calparm.dat")), sample());
}

}  // namespace
