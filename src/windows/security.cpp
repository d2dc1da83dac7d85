// The Parm file's security descriptor on Windows, carried to the new file: its access control
// list, its integrity label, and its owner and group, or the run refuses, as a rewrite in place
// would have kept them. Setting another user's owner takes SeRestorePrivilege, which an
// elevated administrator's token holds but has disabled: it is enabled (with
// SeTakeOwnershipPrivilege) for the process first. An administrator's token that is not
// elevated lacks it, and is told to run elevated.

#include <aclapi.h>
#include <windows.h>

#include <array>
#include <cstdint>

#include "texts.hpp"
#include "windows_file.hpp"

namespace parmconv::windows {
namespace {

// The process's own token, opened for the access given; none if it cannot be.
Handle process_token(DWORD access) {
    HANDLE token = nullptr;
    return Handle(OpenProcessToken(GetCurrentProcess(), access, &token) != 0 ? token : nullptr);
}

// Enables the privileges the token holds of those that set a file's owner; what it lacks stays
// lacking, and the owner's check after tells.
void enable_owner_privileges() {
    const Handle token = process_token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
    if (!token.valid()) {
        return;
    }
    for (const wchar_t* name : {L"SeRestorePrivilege", L"SeTakeOwnershipPrivilege"}) {
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) != 0) {
            (void)AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof(privileges),
                                        nullptr, nullptr);
        }
    }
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

// Whether the process runs with an administrator's token that is not elevated.
bool limited_administrator() {
    const Handle token = process_token(TOKEN_QUERY);
    if (!token.valid()) {
        return false;
    }
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD length = 0;
    const bool limited =
        GetTokenInformation(token.get(), TokenElevationType, &type, sizeof(type), &length) != 0 &&
        type == TokenElevationTypeLimited;
    return limited;
}

Fault owners_fault(DWORD error) {
    if (limited_administrator()) {
        return Fault::said(text::cannot_keep_owners,
                           "only an elevated administrator may give it another owner: run it "
                           "elevated");
    }
    return system_fault(text::cannot_keep_owners, error);
}

}  // namespace

bool token_owners(TokenOwners& owners) {
    const Handle token = process_token(TOKEN_QUERY);
    if (!token.valid()) {
        return false;
    }
    DWORD length = 0;
    const bool known = GetTokenInformation(token.get(), TokenOwner, owners.owner.data(),
                                           sizeof(owners.owner), &length) != 0 &&
                       GetTokenInformation(token.get(), TokenPrimaryGroup, owners.group.data(),
                                           sizeof(owners.group), &length) != 0;
    return known;
}

namespace {

// Gives the new file the owner and group given, unless it has them already, and checks it.
Fault carry_owners(HANDLE to, const Owners& old_owners) {
    Owners now;
    DWORD error = owners_of(to, now);
    const bool same = error == ERROR_SUCCESS && same_owners(now, old_owners);
    LocalFree(now.descriptor);
    if (error != ERROR_SUCCESS) {
        return system_fault(text::cannot_keep_owners, error);
    }
    if (same) {
        return {};
    }
    enable_owner_privileges();
    error =
        SetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                        old_owners.owner, old_owners.group, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        return owners_fault(error);
    }
    Owners after;
    error = owners_of(to, after);
    const bool kept = error == ERROR_SUCCESS && same_owners(after, old_owners);
    LocalFree(after.descriptor);
    return kept ? Fault{} : owners_fault(ERROR_INVALID_OWNER);
}

// Gives the new file the old one's integrity label, if it has one.
Fault carry_label(HANDLE from, HANDLE to) {
    PACL label = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(from, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, &label, &descriptor);
    if (error == ERROR_SUCCESS && label != nullptr && label->AceCount > 0) {
        error = SetSecurityInfo(to, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                nullptr, label);
    }
    LocalFree(descriptor);
    return error == ERROR_SUCCESS ? Fault{}
                                  : system_fault("cannot keep its integrity label", error);
}

}  // namespace

bool owner_must_be_set(HANDLE file) {
    PACL label = nullptr;
    PSECURITY_DESCRIPTOR labelled = nullptr;
    const bool has_label =
        GetSecurityInfo(file, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                        &label, &labelled) != ERROR_SUCCESS ||
        (label != nullptr && label->AceCount > 0);
    LocalFree(labelled);
    Owners owners;
    TokenOwners token{};
    const bool known =
        !has_label && owners_of(file, owners) == ERROR_SUCCESS && token_owners(token);
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): records the token fills
    const bool same =
        known &&
        EqualSid(owners.owner, reinterpret_cast<const TOKEN_OWNER*>(token.owner.data())->Owner) !=
            0 &&
        EqualSid(owners.group,
                 reinterpret_cast<const TOKEN_PRIMARY_GROUP*>(token.group.data())->PrimaryGroup) !=
            0;
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    LocalFree(owners.descriptor);
    return !same;
}

bool same_owners_of(HANDLE a, HANDLE b) {
    Owners first;
    Owners second;
    const bool same = owners_of(a, first) == ERROR_SUCCESS &&
                      owners_of(b, second) == ERROR_SUCCESS && same_owners(first, second);
    LocalFree(first.descriptor);
    LocalFree(second.descriptor);
    return same;
}

bool add_default_owner(HANDLE& boundary) {
    TokenOwners token{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the record the token fills
    const auto* made_as = reinterpret_cast<const TOKEN_OWNER*>(token.owner.data());
    return token_owners(token) && AddSIDToBoundaryDescriptor(&boundary, made_as->Owner) != 0;
}

bool owner_only(OwnerOnly& made, DWORD access) {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): records the token and the ACL
    // calls fill
    const auto* owner = reinterpret_cast<const TOKEN_OWNER*>(made.token.owner.data());
    auto* acl = reinterpret_cast<PACL>(made.acl.data());
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    if (!token_owners(made.token) || InitializeAcl(acl, sizeof(made.acl), ACL_REVISION) == 0 ||
        AddAccessAllowedAce(acl, ACL_REVISION, access, owner->Owner) == 0 ||
        InitializeSecurityDescriptor(&made.descriptor, SECURITY_DESCRIPTOR_REVISION) == 0 ||
        SetSecurityDescriptorOwner(&made.descriptor, owner->Owner, FALSE) == 0 ||
        SetSecurityDescriptorDacl(&made.descriptor, TRUE, acl, FALSE) == 0) {
        return false;
    }
    made.attributes = {sizeof(made.attributes), &made.descriptor, FALSE};
    return true;
}

bool made_by_this_user(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    TokenOwners token{};
    const bool known = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                       token_owners(token);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the record the token fills
    const auto* made_as = reinterpret_cast<const TOKEN_OWNER*>(token.owner.data());
    const bool same = known && EqualSid(owner, made_as->Owner) != 0;
    LocalFree(descriptor);
    return same;
}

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
    return fault ? fault : carry_label(from, to);
}

}  // namespace parmconv::windows
