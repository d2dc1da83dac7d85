// Following the Parm file's name to the file it stands for, as the kernel would, but one
// component at a time from descriptors, so that each link is judged by the very link followed.
//
// A link is followed only when its owner is root or owns the file it finally leads to: a link
// made at install time, or a site's own link to its own file. Anyone else's link could turn a
// run by root against a file its maker may not change, so it is refused, and nothing changes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "posix_file.hpp"

namespace parmconv::posix {
namespace {

constexpr std::size_t max_links = 40;  // the kernel's own limit in one lookup
static_assert(std::is_same_v<decltype(NativeParmFile::name), EntryName>);

struct LinkMet {
    uid_t owner;
    EntryName name;
};

constexpr std::size_t path_capacity = std::size_t{2} * PATH_MAX;

// The path still to be walked, kept at the end of the buffer, so that a link's target goes in
// front of it without moving it.
struct Remaining {
    std::array<char, path_capacity> buffer;
    std::size_t begin;
};

// Where a walk stands: the directory it is in, what remains, and the links it followed.
struct Walk {
    int directory;
    Remaining path;
    std::array<LinkMet, max_links> links;
    std::size_t link_count;
};

std::string_view rest_of(const Remaining& path) {
    return {path.buffer.data() + path.begin, path.buffer.size() - path.begin};
}

// Puts a path in front of what remains, which is empty or starts with a slash; false when it does
// not fit.
bool put_in_front(Remaining& path, std::string_view part) {
    if (part.size() > path.begin) {
        return false;
    }
    path.begin -= part.size();
    std::copy(part.begin(), part.end(), path.buffer.begin() + static_cast<long>(path.begin));
    return true;
}

// Takes the next component, NUL-ended, skipping slashes. A path that ends with slashes ends at a
// directory.
Fault take_component(Remaining& path, EntryName& component) {
    std::string_view rest = rest_of(path);
    const std::size_t start = std::min(rest.find_first_not_of('/'), rest.size());
    rest.remove_prefix(start);
    const std::string_view name = rest.substr(0, rest.find('/'));
    path.begin += start + name.size();
    if (name.empty()) {
        return error_fault(nullptr, std::errc::is_a_directory);
    }
    if (name.size() >= component.size()) {
        return error_fault(nullptr, std::errc::filename_too_long);
    }
    std::fill(component.begin(), component.end(), '\0');
    std::copy(name.begin(), name.end(), component.begin());
    return {};
}

void hold(int& held, int fresh) {
    close(held);
    held = fresh;
}

// Opens one component as a path only, without following it, and looks at what it is.
Fault open_component(int directory, const EntryName& component, int& fd, struct stat& status) {
    const bool parent = std::string_view(component.data()) == "..";
    fd = openat(directory, component.data(),
                O_PATH | O_NOFOLLOW | O_CLOEXEC | (parent ? O_DIRECTORY : 0));
    if (fd < 0) {
        return system_fault();
    }
    if (fstat(fd, &status) != 0) {
        const Fault fault = system_fault();
        close(fd);
        fd = -1;
        return fault;
    }
    return {};
}

// Follows the link just opened: notes its owner and name, and puts its target in front of the
// path; an absolute target starts again from the root.
Fault follow_link(Walk& walk, int link, const struct stat& status, const EntryName& name) {
    if (walk.link_count == walk.links.size()) {
        return error_fault(nullptr, std::errc::too_many_symbolic_link_levels);
    }
    walk.links.at(walk.link_count++) = {status.st_uid, name};
    std::array<char, PATH_MAX> target{};
    const ssize_t length = readlinkat(link, "", target.data(), target.size());
    if (length < 0) {
        return system_fault("cannot read the symbolic link");
    }
    const std::string_view text(target.data(), static_cast<std::size_t>(length));
    if (text.empty()) {
        return error_fault(nullptr, std::errc::no_such_file_or_directory);
    }
    if (text.front() == '/') {
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) {
            return system_fault();
        }
        hold(walk.directory, root);
    }
    if (!put_in_front(walk.path, text)) {
        return error_fault(nullptr, std::errc::filename_too_long);
    }
    return {};
}

// Judges the object the name stands for, before anything is opened for reading or writing:
// first the links that led to it, by its owner, then its type.
Fault judge(const Walk& walk, const struct stat& status) {
    const std::span<const LinkMet> links = std::span(walk.links).first(walk.link_count);
    const auto link = std::find_if(links.begin(), links.end(), [&](const LinkMet& met) {
        return met.owner != 0 && met.owner != status.st_uid;
    });
    if (link != links.end()) {
        return {"refusing to follow the symbolic link",
                link->name,
                "its owner is neither root nor the owner of the file it leads to",
                {}};
    }
    if (S_ISDIR(status.st_mode)) {
        return error_fault(nullptr, std::errc::is_a_directory);
    }
    if (!S_ISREG(status.st_mode)) {
        return {"not a regular file", {}, nullptr, {}};
    }
    return {};
}

}  // namespace

Fault follow_to_file(int directory, const char* name, NativeParmFile& native, int& found) {
    Walk walk{directory, {{}, path_capacity}, {}, 0};
    Fault fault = put_in_front(walk.path, name)
                      ? Fault{}
                      : error_fault(nullptr, std::errc::filename_too_long);
    EntryName component{};
    while (!fault && !(fault = take_component(walk.path, component))) {
        if (std::string_view(component.data()) == ".") {
            continue;
        }
        const bool last = rest_of(walk.path).empty();
        int fd = -1;
        struct stat status {};
        if ((fault = open_component(walk.directory, component, fd, status))) {
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            fault = follow_link(walk, fd, status, component);
        } else if (!last && !S_ISDIR(status.st_mode)) {
            fault = error_fault(nullptr, std::errc::not_a_directory);
        } else if (!last) {
            hold(walk.directory, fd);
            continue;
        } else if (!(fault = judge(walk, status))) {
            native.directory = walk.directory;
            native.name = component;
            native.status = status;
            found = fd;
            return {};
        }
        close(fd);
    }
    close(walk.directory);
    return fault;
}

}  // namespace parmconv::posix
