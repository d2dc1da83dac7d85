// Giving the new file everything of the old one but its content: owner and group, extended
// attributes in every namespace the process can read (the POSIX access ACL is one of them), and
// permission bits; and nothing the old one lacks, such as an ACL the directory's default gave.
// What cannot be made the same fails the run: a rewrite in place would have kept it all.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string_view>

#include "posix_file.hpp"
#include "texts.hpp"

namespace parmconv::posix {
namespace {

using Buffers = AttributeBuffers;

// The two files, and room to look at their attributes.
struct Pair {
    int old_file;
    int new_file;
    Buffers& buffers;
};

// The NUL-ended names of a file's attributes, one after the other; none where the file system
// has no attributes at all.
Fault list_names(int fd, std::span<char> buffer, std::string_view& names) {
    const ssize_t size = flistxattr(fd, buffer.data(), buffer.size());
    if (size < 0 && errno != ENOTSUP) {
        return system_fault("cannot list its extended attributes");
    }
    names = {buffer.data(), size < 0 ? 0 : static_cast<std::size_t>(size)};
    return {};
}

// Calls what for each name in the list, until it returns a fault.
template <typename Action>
Fault each_name(std::string_view names, Action what) {
    while (!names.empty()) {
        const std::string_view name = names.substr(0, names.find('\0'));
        if (Fault fault = what(name.data())) {
            return fault;
        }
        names.remove_prefix(std::min(names.size(), name.size() + 1));
    }
    return {};
}

bool listed(std::string_view names, std::string_view wanted) {
    bool found = false;
    (void)each_name(names, [&](const char* name) {
        found = found || wanted == name;
        return Fault{};
    });
    return found;
}

Fault attribute_fault(const char* what, const char* name, bool with_errno) {
    return (with_errno ? system_fault(what) : Fault::said(what)).about(name);
}

// Whether both files hold the attribute with the same value.
bool same_value(const Pair& pair, const char* name) {
    Buffers& b = pair.buffers;
    const ssize_t old_size = fgetxattr(pair.old_file, name, b.old_value.data(), b.old_value.size());
    const ssize_t new_size = fgetxattr(pair.new_file, name, b.new_value.data(), b.new_value.size());
    return old_size >= 0 && old_size == new_size &&
           std::equal(b.old_value.begin(), b.old_value.begin() + old_size, b.new_value.begin());
}

// Gives the new file each attribute of the old one. A security label is written only where the
// new file's differs, as the system may give every new file the right one and refuse a write.
Fault copy_attributes(const Pair& pair, std::string_view olds) {
    Buffers& b = pair.buffers;
    return each_name(olds, [&](const char* name) {
        if (std::string_view(name).starts_with("security.") && same_value(pair, name)) {
            return Fault{};
        }
        const ssize_t size = fgetxattr(pair.old_file, name, b.old_value.data(), b.old_value.size());
        if (size < 0 || fsetxattr(pair.new_file, name, b.old_value.data(),
                                  static_cast<std::size_t>(size), 0) != 0) {
            return attribute_fault("cannot keep its extended attribute", name, true);
        }
        return Fault{};
    });
}

// Removes from the new file what the old one lacks, such as an ACL from the directory's default.
Fault remove_others(const Pair& pair, std::string_view olds, std::string_view news) {
    return each_name(news, [&](const char* name) {
        if (listed(olds, name) || fremovexattr(pair.new_file, name) == 0) {
            return Fault{};
        }
        return attribute_fault("cannot remove the new file's extended attribute", name, true);
    });
}

// Checks that owner, group, mode and the attributes are the old file's: each attribute the old
// one had when listed holds the same value on both. What the new file is, in status. The new file's
// set is the old one's by now (each copied, every other removed), so neither is listed again.
Fault compare(const Pair& pair, const struct stat& old_status, std::string_view olds,
              struct stat& status) {
    if (fstat(pair.new_file, &status) != 0) {
        return system_fault("cannot check the new file");
    }
    if (status.st_uid != old_status.st_uid || status.st_gid != old_status.st_gid) {
        return error_fault(text::cannot_keep_owners, std::errc::operation_not_permitted);
    }
    if ((status.st_mode & 07777) != (old_status.st_mode & 07777)) {
        return error_fault("cannot keep its permissions", std::errc::operation_not_permitted);
    }
    return each_name(olds, [&](const char* name) {
        return same_value(pair, name)
                   ? Fault{}
                   : attribute_fault("cannot keep its extended attribute", name, false);
    });
}

}  // namespace

Fault carry_metadata(int old_file, const struct stat& old_status, int new_file,
                     AttributeBuffers& buffers, struct stat& new_status) {
    const Pair pair{old_file, new_file, buffers};
    // Owner first, as a change of owner clears the set-user-ID bits and file capabilities.
    if (fchown(new_file, old_status.st_uid, old_status.st_gid) != 0) {
        return system_fault(text::cannot_keep_owners);
    }
    std::string_view olds;
    std::string_view news;
    if (Fault fault = list_names(old_file, buffers.old_names, olds)) {
        return fault;
    }
    if (Fault fault = copy_attributes(pair, olds)) {
        return fault;
    }
    if (Fault fault = list_names(new_file, buffers.new_names, news)) {
        return fault;
    }
    if (Fault fault = remove_others(pair, olds, news)) {
        return fault;
    }
    // With an ACL, the group bits are its mask: setting the old bits keeps the old mask.
    if (fchmod(new_file, old_status.st_mode & 07777) != 0) {
        return system_fault("cannot keep its permissions");
    }
    return compare(pair, old_status, olds, new_status);
}

}  // namespace parmconv::posix
