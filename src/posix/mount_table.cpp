// The mounts of a Linux system, from the process's own mount table (/proc/self/mountinfo): one
// line per mount, whose third field is the device of its file system, as major:minor.

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "descriptor.hpp"
#include "posix_file.hpp"
#include "walk_directory.hpp"

namespace parmconv {

namespace posix {
namespace {

// The field of a line of fields separated by spaces, from 0; empty past the last.
std::string_view field_of(std::string_view line, int field) {
    for (; field > 0 && !line.empty(); --field) {
        line.remove_prefix(std::min(line.find(' '), line.size() - 1) + 1);
    }
    return line.substr(0, line.find(' '));
}

// The number that is the whole text; false where it is not one.
bool whole_number(std::string_view text, unsigned& value) {
    const auto [end, problem] = std::from_chars(text.begin(), text.end(), value);
    return !text.empty() && problem == std::errc{} && end == text.end();
}

}  // namespace

MountCounts parse_mount_table(std::string_view table) {
    MountCounts counts;
    while (!table.empty()) {
        const std::size_t end = std::min(table.find('\n'), table.size());
        const std::string_view device = field_of(table.substr(0, end), 2);
        table.remove_prefix(std::min(end + 1, table.size()));
        const std::size_t colon = device.find(':');
        unsigned major = 0;
        unsigned minor = 0;
        if (colon != std::string_view::npos && whole_number(device.substr(0, colon), major) &&
            whole_number(device.substr(colon + 1), minor)) {
            ++counts.by_device[static_cast<std::uint64_t>(makedev(major, minor))];
        }
    }
    return counts;
}

}  // namespace posix

MountCounts count_mounts() {
    const posix::Descriptor table(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    std::string text;
    std::array<char, 16384> chunk{};
    ssize_t got = 0;
    while (table.valid() && (got = read(table.get(), chunk.data(), chunk.size())) > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return got == 0 && table.valid() ? posix::parse_mount_table(text) : MountCounts{};
}

}  // namespace parmconv
