// What a run keeps of the file besides its content: owner, group, permission bits, inode flags,
// ACLs and extended attributes, exactly, as a rewrite in place would. Where the runner cannot keep
// them, the run is refused and nothing changes. The ACLs and attributes are set with the acl and
// attr packages' tools.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "run_fixture.hpp"

namespace {

using namespace test;
using Commands = std::vector<std::vector<std::string>>;

struct MetadataCase {
    const char* name;
    Commands set_up;    // run in the work directory, as the tests' user, after the file is put
    bool unprivileged;  // the run is nobody's, who then owns the work directory and the file
};

void PrintTo(const MetadataCase& row, std::ostream* os) {
    *os << row.name;
}

class MetadataRun : public ConversionRun {
  protected:
    void run_all(const Commands& commands) const {
        for (const std::vector<std::string>& command : commands) {
            const Outcome outcome = run({command, work_});
            ASSERT_EQ(outcome.status, 0) << command.front() << ": " << outcome.err;
        }
    }

    // Puts the file and sets it up; where the scratch directory's file system does not keep
    // what the set-up gives (a tmpfs keeps no synchronous-writes flag), the scratch directory
    // moves to /var/tmp, and the test is skipped, saying why, where that does not either.
    bool set_up(const MetadataCase& row, std::string& refused) {
        for (const char* base : {"", "/var/tmp"}) {
            if (!std::string_view(base).empty()) {
                move_scratch_to(base);
            }
            put("calparm.dat", sample());
            if (row.unprivileged) {
                hand_over();
            }
            refused.clear();
            for (const std::vector<std::string>& command : row.set_up) {
                const Outcome outcome = run({command, work_});
                if (outcome.status != 0 && refused.empty()) {
                    refused = command.front() + ": " + outcome.err;
                }
            }
            if (refused.empty()) {
                return true;
            }
            if (refused.find("Operation not supported") == std::string::npos) {
                ADD_FAILURE() << refused;
                return false;
            }
        }
        return false;
    }

    void expect_kept(const MetadataCase& row) {
        std::string refused;
        if (!set_up(row, refused)) {
            if (!HasFailure()) {
                GTEST_SKIP() << "neither $TMPDIR's file system nor /var/tmp's keeps what the case "
                                "sets up: "
                             << refused;
            }
            return;
        }
        const Metadata before = metadata(at("calparm.dat"));
        expect_converted(row.unprivileged ? convert_unprivileged() : convert());
        EXPECT_EQ(read_bytes(at("calparm.dat")), sample_converted());
        EXPECT_EQ(metadata(at("calparm.dat")), before);
        EXPECT_EQ(listing(work_), std::set<std::string>{"calparm.dat"});
    }
};

class KeptMetadata : public MetadataRun, public testing::WithParamInterface<MetadataCase> {};

TEST_P(KeptMetadata, IsTheOldFilesExactly) {
    expect_kept(GetParam());
}

const std::string file = "calparm.dat";

const MetadataCase kept[] = {
    {"mode_0600", {{"chmod", "0600", file}}, false},
    {"mode_0751", {{"chmod", "0751", file}}, false},
    {"access_acl", {{"chmod", "0640", file}, {"setfacl", "-m", "u:65534:rw", file}}, false},
    {"access_acl_with_a_narrow_mask", {{"setfacl", "-m", "u:65534:rw,g::rw,m::r", file}}, false},
    {"default_acl_of_the_directory_not_taken",
     {{"setfacl", "-d", "-m", "u:65534:rwx,g::rwx", "."}},
     false},
    {"user_attributes",
     {{"setfattr", "-n", "user.site", "-v", "north", file}, {"setfattr", "-n", "user.empty", file}},
     false},
    {"inode_flags", {{"chattr", "+dAS", file}}, false},
    {"inode_flags_of_the_directory_not_taken", {{"chattr", "+dS", "."}}, false},
    {"own_file_with_inode_flags", {{"chattr", "+dA", file}}, true},
    {"own_file_with_acl_and_attributes",
     {{"setfacl", "-m", "u:0:r", file}, {"setfattr", "-n", "user.site", "-v", "north", file}},
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeptMetadata, testing::ValuesIn(kept),
                         [](const auto& row) { return std::string(row.param.name); });

// What only some file systems keep, each on a loop device in a mount namespace: a project id
// (XFS), and no copy-on-write, which btrfs takes only on an empty file (btrfs). lsattr shows the
// file's before and after.
struct FileSystemCase {
    const char* name;
    const char* make;   // the file system on "$1/image"
    const char* setup;  // in it, of the sample copied to calparm.dat (empty for btrfs first)
};

void PrintTo(const FileSystemCase& row, std::ostream* os) {
    *os << row.name;
}

class KeptOnItsFileSystem : public ConversionRun,
                            public testing::WithParamInterface<FileSystemCase> {};

TEST_P(KeptOnItsFileSystem, IsTheOldFilesExactly) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a loop device needs root: run the tests as root";
    }
    if (!traceable && std::string_view(GetParam().name).starts_with("project")) {
        GTEST_SKIP() << "qemu-user answers FS_IOC_FSGETXATTR with ENOTTY: run natively";
    }
    const std::string script = std::string(R"(
        truncate -s 320M "$1/image" && )") +
                               GetParam().make + R"( >/dev/null || exit 99
        mnt=$1/mnt; mkdir "$mnt"
        mount -o loop "$1/image" "$mnt" || exit 98
        cd "$mnt"; )" + GetParam().setup +
                               R"(
        lsattr -p calparm.dat >"$1/before"
        "$2" >"$1/out" 2>"$1/err"; echo $? >"$1/status"
        lsattr -p calparm.dat >"$1/after"; cp calparm.dat "$1/converted"; ls -A >"$1/listing"
        cd / && umount "$mnt"
    )";
    if (const char* why = no_mount_namespace()) {
        GTEST_SKIP() << why;
    }
    const Outcome outcome =
        run_in_mount_namespace(script, {root_, PARMCONV_PROGRAM, PARMCONV_SAMPLE}, work_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(text_of(root_ / "err"), "");
    EXPECT_EQ(text_of(root_ / "status"), "0\n");
    EXPECT_EQ(read_bytes(root_ / "converted"), sample_converted());
    EXPECT_EQ(text_of(root_ / "after"), text_of(root_ / "before"));
    EXPECT_NE(text_of(root_ / "before")
                  .find(std::string_view(GetParam().name).starts_with('p') ? "  42 " : "C"),
              std::string::npos)
        << text_of(root_ / "before");
    EXPECT_EQ(text_of(root_ / "listing"), "calparm.dat\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptOnItsFileSystem,
    testing::Values(FileSystemCase{"project_id_on_xfs", "mkfs.xfs -q \"$1/image\"",
                                   "cp \"$3\" calparm.dat && chattr -p 42 calparm.dat"},
                    FileSystemCase{"no_copy_on_write_on_btrfs", "mkfs.btrfs -q \"$1/image\"",
                                   ": >calparm.dat && chattr +C calparm.dat && "
                                   "cat \"$3\" >>calparm.dat"}),
    [](const auto& row) { return std::string(row.param.name); });

// What only root may set: another owner, special bits, trusted attributes, file capabilities.
class KeptByRoot : public KeptMetadata {};

TEST_P(KeptByRoot, IsTheOldFilesExactly) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root to set up: run the tests as root";
    }
    expect_kept(GetParam());
}

// A file capability of version 2 granting cap_net_raw, effective.
const std::string capability = "0x0100000200200000000000000000000000000000";

const MetadataCase kept_by_root[] = {
    {"another_owner_and_setgid", {{"chown", "65534:100", file}, {"chmod", "2755", file}}, false},
    {"setuid", {{"chmod", "4755", file}}, false},
    {"trusted_attribute", {{"setfattr", "-n", "trusted.site", "-v", "south", file}}, false},
    {"file_capability", {{"setfattr", "-n", "security.capability", "-v", capability, file}}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeptByRoot, testing::ValuesIn(kept_by_root),
                         [](const auto& row) { return std::string(row.param.name); });

// An unprivileged runner who may write the file and its directory but cannot give the new file
// the old one's owner or group: refused, and nothing changes.
struct Unkeepable {
    const char* name;
    Commands set_up;     // as root, in the work directory, after the file is put
    std::string groups;  // nobody's supplementary groups for the run
};

void PrintTo(const Unkeepable& row, std::ostream* os) {
    *os << row.name;
}

class UnkeepableOwner : public MetadataRun, public testing::WithParamInterface<Unkeepable> {};

TEST_P(UnkeepableOwner, RefusesTheRun) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs files of other users: run the tests as root";
    }
    put("calparm.dat", sample());
    ASSERT_NO_FATAL_FAILURE(run_all(GetParam().set_up));
    const auto before = snapshot(work_);
    expect_failure(convert_as_nobody(GetParam().groups),
                   "calparm.dat: cannot keep its owner and group: Operation not permitted");
    EXPECT_EQ(snapshot(work_), before);
}

const Unkeepable unkeepable[] = {
    {"another_users_file_writable_by_a_group",
     {{"chown", "0:100", file}, {"chmod", "0664", file}, {"chown", "65534", "."}},
     "100"},
    {"another_users_file_in_a_sticky_directory",
     {{"chmod", "0666", file}, {"chmod", "1777", "."}},
     ""},
    {"own_file_whose_group_cannot_be_set_again",
     {{"chown", "65534:0", file}, {"chown", "65534:100", "."}, {"chmod", "2775", "."}},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnkeepableOwner, testing::ValuesIn(unkeepable),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
