#include "run_fixture.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <sstream>

namespace test {

namespace fs = std::filesystem;

Bytes sample() {
    return read_bytes(PARMCONV_SAMPLE);
}

Bytes sample_converted() {
    return read_bytes(PARMCONV_SAMPLE_CONVERTED);
}

bool operator==(const EntryState& a, const EntryState& b) {
    return a.type == b.type && a.mode == b.mode && a.owner == b.owner && a.group == b.group &&
           a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.content == b.content;
}

std::map<std::string, EntryState> snapshot(const fs::path& dir) {
    std::map<std::string, EntryState> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        struct stat st {};
        EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
        EntryState state{entry.symlink_status().type(),
                         st.st_mode,
                         st.st_uid,
                         st.st_gid,
                         st.st_ino,
                         st.st_mtim,
                         {}};
        if (S_ISREG(st.st_mode)) {
            state.content = read_bytes(entry.path());
        }
        entries.emplace(entry.path().filename().string(), state);
    }
    return entries;
}

void PrintTo(const EntryState& e, std::ostream* os) {
    *os << "mode 0" << std::oct << e.mode << std::dec << ", owner " << e.owner << ":" << e.group
        << ", inode " << e.inode << ", mtime " << e.mtime.tv_sec << "." << e.mtime.tv_nsec << ", "
        << e.content.size() << " bytes";
}

Metadata metadata(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(lstat(file.c_str(), &st), 0) << file;
    Metadata m{st.st_uid, st.st_gid, st.st_mode & 07777, -1, {}};
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &m.flags) != 0) {
        m.flags = -1;
    }
    if (fd >= 0) {
        close(fd);
    }
    std::array<char, 65536> names{};
    const ssize_t size = llistxattr(file.c_str(), names.data(), names.size());
    EXPECT_GE(size, 0) << file;
    for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size);) {
        const std::string name(names.data() + at);
        std::array<char, 65536> value{};
        const ssize_t length = lgetxattr(file.c_str(), name.c_str(), value.data(), value.size());
        EXPECT_GE(length, 0) << name;
        m.attributes[name] =
            std::string(value.data(), static_cast<std::size_t>(std::max(length, ssize_t{0})));
        at += name.size() + 1;
    }
    return m;
}

void PrintTo(const Metadata& m, std::ostream* os) {
    *os << "owner " << m.owner << ", group " << m.group << ", mode 0" << std::oct << m.mode
        << std::dec << ", flags 0x" << std::hex << m.flags << std::dec << ", attributes";
    for (const auto& [name, value] : m.attributes) {
        *os << " " << name << " (" << value.size() << " bytes)";
    }
}

void ConversionRun::SetUp() {
    root_ = make_scratch_directory("parmconv-test");
    work_ = root_ / "work";
    fs::create_directory(work_);
}

void ConversionRun::TearDown() {
    // Give every directory back its write bit, so that a non-root run can remove it; rm copes
    // with a tree too deep for a path.
    const Outcome cleanup =
        run({{"sh", "-c", R"(chmod -R u+rwx "$1" 2>/dev/null; rm -rf "$1")", "sh", root_.string()},
             "/"});
    EXPECT_EQ(cleanup.status, 0) << cleanup.err;
}

void ConversionRun::move_scratch_to(const fs::path& base) {
    TearDown();
    root_ = make_scratch_directory("parmconv-test", base);
    work_ = root_ / "work";
    fs::create_directory(work_);
}

void ConversionRun::put(const std::string& name, const Bytes& bytes, mode_t mode) const {
    write_bytes(at(name), bytes);
    ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
}

void ConversionRun::age(const std::string& name) const {
    const std::array<timespec, 2> times{{{1000000000, 0}, {1000000000, 0}}};
    ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
}

Outcome ConversionRun::convert(std::vector<std::string> args, Launch launch) const {
    launch.argv.insert(launch.argv.begin(), PARMCONV_PROGRAM);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.directory = work_;
    return run(launch);
}

void ConversionRun::hand_over() const {
    if (!running_as_root()) {
        return;
    }
    for (const auto& entry : fs::recursive_directory_iterator(work_)) {
        EXPECT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0);
    }
    EXPECT_EQ(lchown(work_.c_str(), nobody, nobody), 0);
}

Outcome ConversionRun::convert_unprivileged() const {
    hand_over();
    return running_as_root() ? convert_as_nobody() : convert();
}

std::vector<std::string> ConversionRun::as_nobody(const std::string& groups,
                                                  const fs::path& program) const {
    // A copy of the program itself, not of a cross build's launcher, which only points back
    // into the build tree; the emulator is started from where the system keeps it.
    const fs::path copy = root_ / program.filename();
    if (!fs::exists(copy)) {
        fs::copy_file(program, copy);
    }
    // Its own temporary directory, where parmconv-all keeps its locks when the user has no
    // runtime directory, so that none outlives the test.
    const fs::path temporary = root_ / "nobody-tmp";
    if (fs::create_directory(temporary)) {
        EXPECT_EQ(chown(temporary.c_str(), nobody, nobody), 0);
        EXPECT_EQ(chmod(temporary.c_str(), 0700), 0);
    }
    std::vector<std::string> argv{
        "setpriv",       "--reuid=65534",
        "--regid=65534", groups.empty() ? "--clear-groups" : "--groups=" + groups,
        "env",           "TMPDIR=" + temporary.string()};
    std::istringstream emulator(PARMCONV_EMULATOR);
    for (std::string word; emulator >> word;) {
        argv.push_back(word);
    }
    argv.push_back(copy);
    return argv;
}

Outcome ConversionRun::convert_as_nobody(const std::string& groups) const {
    return run({as_nobody(groups), work_});
}

namespace {

// How to make a mount namespace here. unshare makes every mount in it private by default, which
// fails where / is not a mount point (a chroot, as package builders use); there the mounts are
// left as they are, and the scripts undo what they mount, lest a mount shared with the outer
// namespace stay there. A user other than root needs a user namespace as well.
std::vector<std::string> unshare_mounts() {
    if (!running_as_root()) {
        return {"unshare", "-rm"};
    }
    static const bool private_root = run({{"unshare", "-m", "true"}, "/"}).status == 0;
    if (private_root) {
        return {"unshare", "-m"};
    }
    return {"unshare", "-m", "--propagation", "unchanged"};
}

}  // namespace

const char* no_mount_namespace() {
    static const bool made = [] {
        Launch launch{unshare_mounts(), "/"};
        launch.argv.emplace_back("true");
        return run(launch).status == 0;
    }();
    if (made) {
        return nullptr;
    }
    return running_as_root() ? "no mount namespace can be made here (unshare -m fails)"
                             : "a user other than root has a mount namespace only inside a user "
                               "namespace, which this system refuses (as in a chroot): run the "
                               "tests as root";
}

Outcome run_in_mount_namespace(const std::string& script, const std::vector<std::string>& args,
                               const fs::path& directory) {
    Launch launch{unshare_mounts(), directory};
    launch.argv.insert(launch.argv.end(), {"sh", "-c", script, "sh"});
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return run(launch);
}

std::string text_of(const fs::path& file) {
    const Bytes bytes = read_bytes(file);
    return {bytes.begin(), bytes.end()};
}

}  // namespace test
