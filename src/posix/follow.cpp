// Following the Parm file's name to the file it stands for, as the kernel would, but one
// component at a time from descriptors, so that each link is judged by the very link followed.
//
// A link is followed only when its owner is root or owns the file it finally leads to, it has no
// other hard link, and the directory that holds it is root's or that owner's and writable by its
// owner alone: a link made at install time, or a site's own link to its own file. Anyone else's
// link, or root's link that someone else could have moved or linked into place, could turn a run
// by root against a file its maker may not change, so it is refused, and nothing changes.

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
#include <utility>

#include "posix_file.hpp"
#include "texts.hpp"

namespace parmconv::posix {
namespace {

static_assert(std::is_same_v<decltype(NativeParmFile::name), EntryName>);
static_assert(std::is_same_v<decltype(LinkMet::name), EntryName>);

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

// Opens one component as a path only, without following it, and looks at what it is.
Fault open_component(int directory, const EntryName& component, Descriptor& fd,
                     struct stat& status) {
    const bool parent = std::string_view(component.data()) == "..";
    fd.reset(openat(directory, component.data(),
                    O_PATH | O_NOFOLLOW | O_CLOEXEC | (parent ? O_DIRECTORY : 0)));
    if (!fd.valid()) {
        return system_fault();
    }
    if (fstat(fd.get(), &status) != 0) {
        const Fault fault = system_fault();
        fd.reset();
        return fault;
    }
    return {};
}

// Follows the link just opened: notes its owner and name, and puts its target in front of the
// path; an absolute target starts again from the root.
Fault follow_link(LinkWalk& walk, int link, const struct stat& status, const EntryName& name) {
    if (walk.link_count == walk.links.size()) {
        return error_fault(nullptr, std::errc::too_many_symbolic_link_levels);
    }
    struct stat directory {};
    if (fstat(walk.directory.get(), &directory) != 0) {
        return system_fault();
    }
    walk.links.at(walk.link_count++) = {status.st_uid, status.st_nlink, directory.st_uid,
                                        directory.st_mode, name};
    const ssize_t length = readlinkat(link, "", walk.target.data(), walk.target.size());
    if (length < 0) {
        return system_fault("cannot read the symbolic link");
    }
    const std::string_view text(walk.target.data(), static_cast<std::size_t>(length));
    if (text.empty()) {
        return error_fault(nullptr, std::errc::no_such_file_or_directory);
    }
    if (text.front() == '/') {
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) {
            return system_fault();
        }
        walk.directory.reset(root);
    }
    if (!put_in_front(walk.path, text)) {
        return error_fault(nullptr, std::errc::filename_too_long);
    }
    return {};
}

// Why a link that led to a file of the owner given may not be followed, or null: in a first
// look, by who made it; in a second, by who else could have put it where it is.
const char* refusal(const LinkMet& link, uid_t owner, bool by_maker) {
    const auto trusted = [owner](uid_t uid) { return uid == 0 || uid == owner; };
    if (by_maker) {
        return trusted(link.owner) ? nullptr
                                   : "its owner is neither root nor the owner of the file it "
                                     "leads to";
    }
    if (link.links > 1) {
        return "it has more than one hard link";
    }
    if (!trusted(link.directory_owner) || (link.directory_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "its directory may be changed by someone other than root or the owner of the file "
               "it leads to";
    }
    return nullptr;
}

// Judges the object the name stands for, before anything is opened for reading or writing:
// first the links that led to it, by its owner, then its type.
Fault judge(const LinkWalk& walk, const struct stat& status) {
    for (const bool by_maker : {true, false}) {
        for (const LinkMet& link : std::span(walk.links).first(walk.link_count)) {
            if (const char* why = refusal(link, status.st_uid, by_maker)) {
                return Fault::said("refusing to follow the symbolic link", why)
                    .about(link.name.data());
            }
        }
    }
    if (S_ISDIR(status.st_mode)) {
        return error_fault(nullptr, std::errc::is_a_directory);
    }
    if (!S_ISREG(status.st_mode)) {
        return Fault::said(text::not_regular);
    }
    return {};
}

}  // namespace

Fault follow_to_file(Descriptor directory, const char* name, NativeParmFile& native,
                     Descriptor& found, LinkWalk& walk) {
    walk.directory = std::move(directory);
    walk.path.begin = path_capacity;
    walk.link_count = 0;
    Fault fault = put_in_front(walk.path, name)
                      ? Fault{}
                      : error_fault(nullptr, std::errc::filename_too_long);
    EntryName component{};
    while (!fault && !(fault = take_component(walk.path, component))) {
        if (std::string_view(component.data()) == ".") {
            continue;
        }
        const bool last = rest_of(walk.path).empty();
        Descriptor fd;
        struct stat status {};
        if ((fault = open_component(walk.directory.get(), component, fd, status))) {
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            fault = follow_link(walk, fd.get(), status, component);
        } else if (!last && !S_ISDIR(status.st_mode)) {
            fault = error_fault(nullptr, std::errc::not_a_directory);
        } else if (!last) {
            walk.directory = std::move(fd);
        } else if (!(fault = judge(walk, status))) {
            native.directory = std::move(walk.directory);
            native.name = component;
            native.status = status;
            found = std::move(fd);
            return {};
        }
    }
    walk.directory.reset();
    return fault;
}

}  // namespace parmconv::posix
