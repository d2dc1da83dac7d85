// The Parm file's security descriptor on Windows, carried to the new file: its access control
// list, and its owner and group, or the run refuses, as a rewrite in place would have kept them.
// Setting another user's owner takes SeRestorePrivilege, which an administrator's token holds
// but has disabled: it is enabled (with SeTakeOwnershipPrivilege) for the process first.

#include <aclapi.h>
#include <windows.h>

#include "windows_file.hpp"

namespace parmconv::windows {
namespace {

// Enables the privileges the token holds of those that set a file's owner; what it lacks stays
// lacking, and the owner's check after tells.
void enable_owner_privileges() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) == 0) {
        return;
    }
    for (const wchar_t* name : {L"SeRestorePrivilege", L"SeTakeOwnershipPrivilege"}) {
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) != 0) {
            (void)AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr,
                                        nullptr);
        }
    }
    CloseHandle(token);
}

// A file's owner and group, as its security descriptor holds them.
struct Owners {
    PSID owner = nullptr;
    PSID group = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};

DWORD owners_of(HANDLE file, Owners& owners) {
    return GetSecurityInfo(file, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &owners.owner,
                           &owners.group, nullptr, nullptr, &owners.descriptor);
}

bool same_owners(const Owners& a, const Owners& b) {
    return EqualSid(a.owner, b.owner) != 0 && EqualSid(a.group, b.group) != 0;
}

// Gives the new file the owner and group given, unless it has them already, and checks it.
Fault carry_owners(HANDLE to, const Owners& old_owners) {
    Owners now;
    DWORD error = owners_of(to, now);
    const bool same = error == ERROR_SUCCESS && same_owners(now, old_owners);
    LocalFree(now.descriptor);
    if (error != ERROR_SUCCESS) {
        return system_fault("cannot keep its owner and group", error);
    }
    if (same) {
        return {};
    }
    enable_owner_privileges();
    error =
        SetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                        old_owners.owner, old_owners.group, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        return system_fault("cannot keep its owner and group", error);
    }
    Owners after;
    error = owners_of(to, after);
    const bool kept = error == ERROR_SUCCESS && same_owners(after, old_owners);
    LocalFree(after.descriptor);
    return kept ? Fault{} : system_fault("cannot keep its owner and group", ERROR_INVALID_OWNER);
}

}  // namespace

Fault carry_security(HANDLE from, HANDLE to) {
    Owners owners;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(
        from, SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
        &owners.owner, &owners.group, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        return system_fault("cannot read its permissions", error);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) != 0
                                                ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION;
    error = SetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr,
                            nullptr, dacl, nullptr);
    Fault fault = error == ERROR_SUCCESS ? carry_owners(to, owners)
                                         : system_fault("cannot keep its permissions", error);
    LocalFree(descriptor);
    return fault;
}

}  // namespace parmconv::windows
