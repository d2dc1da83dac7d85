// What the end-to-end suites share: a scratch directory with a work directory in it, the built
// program run there as the tests' user or as an unprivileged one, and what a run must leave.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "parm_bytes.hpp"
#include "program.hpp"

namespace test {

inline const std::string converted_message =
    "OK. You're in business. The Parm file is now compatible.\n";
inline const std::string compatible_message = "The Parm file is already compatible.\n";
inline const std::string failure_message = "Unable to open Parm file ";
inline const std::string line_end = "\n";

inline constexpr uid_t nobody = 65534;
inline constexpr gid_t users = 100;  // a group nobody is not in, unless given it

// Whether strace sees the program's own calls: not under the emulator of a cross build.
inline constexpr bool traceable = PARMCONV_TRACEABLE;
inline constexpr const char* untraceable = "strace would see the emulator: run natively";

inline bool running_as_root() {
    return geteuid() == 0;
}

Bytes sample();
Bytes sample_converted();  // the shipped sample's new layout, made apart from the program

// What lstat and the bytes tell of one directory entry, to see that a run left it alone.
struct EntryState {
    std::filesystem::file_type type;
    mode_t mode;
    uid_t owner;
    gid_t group;
    ino_t inode;
    timespec mtime;
    Bytes content;  // of a regular file
    friend bool operator==(const EntryState& a, const EntryState& b);
};
void PrintTo(const EntryState& e, std::ostream* os);
std::map<std::string, EntryState> snapshot(const std::filesystem::path& dir);

// Owner, group, mode, inode flags and every extended attribute the tests' user can read, of a
// file.
struct Metadata {
    uid_t owner;
    gid_t group;
    mode_t mode;
    int flags;  // as lsattr shows them, or -1 where they cannot be read
    std::map<std::string, std::string> attributes;
    friend bool operator==(const Metadata&, const Metadata&) = default;
};
Metadata metadata(const std::filesystem::path& file);
void PrintTo(const Metadata& m, std::ostream* os);

class ConversionRun : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Makes the scratch directory anew under another base (a file system that keeps what the
    // one of $TMPDIR does not), the work directory in it empty.
    void move_scratch_to(const std::filesystem::path& base);

    [[nodiscard]] std::filesystem::path at(const std::string& name) const { return work_ / name; }
    void put(const std::string& name, const Bytes& bytes, mode_t mode = 0644) const;
    // Sets the file's modification time far in the past, so that any rewrite would show.
    void age(const std::string& name) const;

    // Runs the program in the work directory as the tests' user.
    [[nodiscard]] Outcome convert(std::vector<std::string> args = {}, Launch launch = {}) const;
    // Gives the work directory and all in it to the user of convert_unprivileged.
    void hand_over() const;
    // Runs the program as a user without privileges, who owns the work directory and all in it.
    // Run as root, that is nobody, through setpriv; otherwise it is the user running the tests.
    [[nodiscard]] Outcome convert_unprivileged() const;
    // Runs, as root, a copy of the program that nobody may execute, as nobody, with the
    // supplementary groups given (setpriv's --groups) or none.
    [[nodiscard]] Outcome convert_as_nobody(const std::string& groups = "") const;
    // The argv that runs a copy of the program (or of another of the build's programs) as
    // nobody, for a launch of the test's own; arguments go at its end.
    [[nodiscard]] std::vector<std::string> as_nobody(
        const std::string& groups = "",
        const std::filesystem::path& program = PARMCONV_PROGRAM_FILE) const;

    std::filesystem::path root_;
    std::filesystem::path work_;
};

// Why a test cannot have a mount namespace of its own here, or nullptr: a user other than root
// has one only inside a user namespace, which the kernel refuses in a chroot. A test that needs
// one skips, saying so.
const char* no_mount_namespace();

// Runs a shell script in a mount namespace of its own (as a user other than root, in a user
// namespace too), with its arguments, in the directory.
Outcome run_in_mount_namespace(const std::string& script, const std::vector<std::string>& args,
                               const std::filesystem::path& directory);

// The text of a small file the script wrote.
std::string text_of(const std::filesystem::path& file);

}  // namespace test

#include "expectations.hpp"
