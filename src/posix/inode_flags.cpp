// The inode flags and the project id of the Parm file, carried to the new file while it is still
// empty (some file systems take a flag such as no-copy-on-write only then): a rewrite in place
// would have kept them. Flags that only root may set (immutable, append only) cannot be on a
// file the run may open for update, and those the file system keeps for itself are left to it.

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "posix_file.hpp"

namespace parmconv::posix {
namespace {

constexpr int carried_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                              FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                              FS_NOCOW_FL;

// Whether the error says that the file system keeps no such thing.
bool not_kept(int error) {
    return error == ENOTTY || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}

Fault carry_flags(int old_file, int new_file) {
    int old_flags = 0;
    int new_flags = 0;
    if (ioctl(old_file, FS_IOC_GETFLAGS, &old_flags) != 0) {
        return not_kept(errno) ? Fault{} : system_fault("cannot read its inode flags");
    }
    if (ioctl(new_file, FS_IOC_GETFLAGS, &new_flags) != 0) {
        return system_fault("cannot keep its inode flags");
    }
    if (((old_flags ^ new_flags) & carried_flags) == 0) {
        return {};
    }
    int wanted = (new_flags & ~carried_flags) | (old_flags & carried_flags);
    if (ioctl(new_file, FS_IOC_SETFLAGS, &wanted) != 0 ||
        ioctl(new_file, FS_IOC_GETFLAGS, &new_flags) != 0) {
        return system_fault("cannot keep its inode flags");
    }
    return ((old_flags ^ new_flags) & carried_flags) == 0
               ? Fault{}
               : error_fault("cannot keep its inode flags", std::errc::not_supported);
}

Fault carry_project(int old_file, int new_file) {
    fsxattr old_attributes{};
    fsxattr new_attributes{};
    if (ioctl(old_file, FS_IOC_FSGETXATTR, &old_attributes) != 0) {
        return not_kept(errno) ? Fault{} : system_fault("cannot read its project id");
    }
    if (ioctl(new_file, FS_IOC_FSGETXATTR, &new_attributes) != 0) {
        return system_fault("cannot keep its project id");
    }
    if (new_attributes.fsx_projid == old_attributes.fsx_projid) {
        return {};
    }
    new_attributes.fsx_projid = old_attributes.fsx_projid;
    if (ioctl(new_file, FS_IOC_FSSETXATTR, &new_attributes) != 0 ||
        ioctl(new_file, FS_IOC_FSGETXATTR, &new_attributes) != 0) {
        return system_fault("cannot keep its project id");
    }
    return new_attributes.fsx_projid == old_attributes.fsx_projid
               ? Fault{}
               : error_fault("cannot keep its project id", std::errc::not_supported);
}

}  // namespace

Fault carry_inode_flags(int old_file, int new_file) {
    if (Fault fault = carry_flags(old_file, new_file)) {
        return fault;
    }
    return carry_project(old_file, new_file);
}

}  // namespace parmconv::posix
