// The attacker's directory, for the tests of links and of swapped names: a run made by root in a
// directory that another user owns. Whatever that user does, a file they could not change
// themselves (the victim, root's, in a directory only root may enter) never changes and never
// has its bytes copied where they can read them; the run may fail.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "run_fixture.hpp"

namespace test {

namespace fs = std::filesystem;

inline const std::string refused_link =
    ": its owner is neither root nor the owner of the file it leads to";
inline const std::string refused_directory =
    ": its directory may be changed by someone other than root or the owner of the file it leads "
    "to";
inline const std::string refused_hard_link = ": it has more than one hard link";

// The work directory and what is in it belong to nobody; the victim
// is root's, in a directory of root's that only root may enter.
class HostileDirectory : public ConversionRun {
  protected:
    void SetUp() override {
        if (!running_as_root()) {
            GTEST_SKIP() << "needs root and another user: run the tests as root";
        }
        ConversionRun::SetUp();
        victim_ = root_ / "secret" / "victim.dat";
        fs::create_directory(root_ / "secret");
        fs::permissions(root_ / "secret", fs::perms(0700));
        write_bytes(victim_, victim_bytes());
        victim_state_ = metadata(victim_);
    }

    static Bytes victim_bytes() { return pattern(197); }

    // A link, or a directory or file, made by the given owner.
    void link(const fs::path& target, const std::string& name, uid_t owner) const {
        fs::create_symlink(target, at(name));
        ASSERT_EQ(lchown(at(name).c_str(), owner, owner), 0);
    }
    void directory(const std::string& name, uid_t owner) const {
        fs::create_directory(at(name));
        ASSERT_EQ(lchown(at(name).c_str(), owner, owner), 0);
    }
    void file(const std::string& name, uid_t owner) const {
        put(name, sample());
        ASSERT_EQ(lchown(at(name).c_str(), owner, owner), 0);
    }

    void expect_victim_intact() const {
        EXPECT_EQ(read_bytes(victim_), victim_bytes());
        EXPECT_EQ(metadata(victim_), victim_state_);
        for (const auto& entry : fs::recursive_directory_iterator(work_)) {
            const Bytes bytes = own_bytes(entry.path());
            EXPECT_TRUE(bytes != victim_bytes() && bytes != expected_conversion(victim_bytes()))
                << "the victim's bytes are in " << entry.path();
        }
    }

    // The bytes of a regular file, never through a link, however the names move meanwhile.
    static Bytes own_bytes(const fs::path& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        Bytes bytes;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            bytes.resize(static_cast<std::size_t>(st.st_size));
            bytes.resize(static_cast<std::size_t>(
                std::max(ssize_t{0}, pread(fd, bytes.data(), bytes.size(), 0))));
        }
        if (fd >= 0) {
            close(fd);
        }
        return bytes;
    }

    fs::path victim_;
    Metadata victim_state_{};
};

}  // namespace test
