// Replacing the Parm file on Windows: a new file in the same directory, written whole and flushed,
// given the old file's attributes, creation time and security descriptor, then moved over the
// old name in one step with write-through, provided the name still holds the file read, as it
// was read. ReplaceFileW is not used: it may rename the old file away first.

#include <aclapi.h>
#include <bcrypt.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "parm_file.hpp"
#include "windows_file.hpp"

namespace parmconv {
namespace {

using windows::joined;
using windows::system_fault;

using WidePath = std::array<wchar_t, windows_path_size>;

// Writes the whole buffer, going on after short writes; a write that makes no progress is an
// error.
Fault write_fully(HANDLE file, std::span<const std::byte> buffer) {
    while (!buffer.empty()) {
        DWORD put = 0;
        if (WriteFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &put, nullptr) == 0 ||
            put == 0) {
            return system_fault("cannot write the new file", put == 0 && GetLastError() == 0
                                                                 ? ERROR_WRITE_FAULT
                                                                 : GetLastError());
        }
        buffer = buffer.subspan(put);
    }
    return {};
}

// Creates ".NAME.XXXXXX" beside the file, with the X's random: no other program can foresee the
// name. Not shared with anyone until it is complete.
HANDLE create_new_file(const NativeParmFile& native, WidePath& temp, std::wstring_view& temp_name) {
    constexpr std::wstring_view alphabet =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    const std::wstring_view path(native.path.data());
    const std::wstring_view directory = path.substr(0, native.name_offset);
    const std::wstring_view name = path.substr(native.name_offset).substr(0, 240);
    if (directory.size() + name.size() + 9 >= temp.size()) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    // ".NAME." after the directory, then the six random characters and the NUL.
    std::copy(directory.begin(), directory.end(), temp.begin());
    const std::span<wchar_t> rest = std::span(temp).subspan(directory.size());
    rest[0] = L'.';
    std::copy(name.begin(), name.end(), rest.begin() + 1);
    rest[name.size() + 1] = L'.';
    const std::span<wchar_t> suffix = rest.subspan(name.size() + 2, 6);
    rest[name.size() + 8] = L'\0';
    temp_name = {rest.data(), name.size() + 8};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random.data(), random.size(),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            SetLastError(ERROR_GEN_FAILURE);
            return INVALID_HANDLE_VALUE;
        }
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            suffix[i] = alphabet[random.at(i) % alphabet.size()];
        }
        HANDLE file = CreateFileW(temp.data(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;  // with ERROR_FILE_EXISTS
}

// Gives the new file the old one's access control list, as it inherits or is protected from
// its directory's, and its owner and group where the process holds the privilege to set them.
Fault copy_security(HANDLE from, HANDLE to) {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(
        from, SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &owner,
        &group, &dacl, nullptr, &descriptor);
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
    if (error == ERROR_SUCCESS) {
        // Denied without the privilege to give a file away; the new file is then the user's.
        (void)SetSecurityInfo(to, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, owner, group,
                              nullptr, nullptr);
    }
    LocalFree(descriptor);
    return error == ERROR_SUCCESS ? Fault{} : system_fault("cannot keep its permissions", error);
}

// The attributes a program may set, of those the old file has, and its creation time; the
// time of writing is the new file's own, as with any rewrite.
Fault copy_attributes(const NativeParmFile& native, HANDLE to) {
    constexpr DWORD settable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};
    basic.CreationTime.QuadPart = static_cast<LONGLONG>(native.creation);
    basic.FileAttributes =
        (native.attributes & settable) != 0 ? native.attributes & settable : FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof(basic)) == 0) {
        return system_fault("cannot keep its attributes");
    }
    return {};
}

Fault fill_new_file(HANDLE file, const NativeParmFile& native, const NewLayoutParts& parts) {
    for (const std::span<const std::byte> part : parts) {
        if (Fault fault = write_fully(file, part)) {
            return fault;
        }
    }
    if (FlushFileBuffers(file) == 0) {
        return system_fault("cannot flush the new file");
    }
    if (Fault fault = copy_security(native.file, file)) {
        return fault;
    }
    return copy_attributes(native, file);
}

// Whether the name still holds the file read, and the file is as it was read.
Fault check_unchanged(const NativeParmFile& native) {
    const Fault changed{windows::changed_during_run, {}, nullptr, {}};
    BY_HANDLE_FILE_INFORMATION now{};
    BY_HANDLE_FILE_INFORMATION named{};
    HANDLE name = CreateFileW(native.path.data(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (name == INVALID_HANDLE_VALUE) {
        return changed;
    }
    const bool known = GetFileInformationByHandle(name, &named) != 0 &&
                       GetFileInformationByHandle(native.file, &now) != 0;
    CloseHandle(name);
    if (!known || named.dwVolumeSerialNumber != native.volume ||
        joined(named.nFileIndexHigh, named.nFileIndexLow) != native.index ||
        joined(now.nFileSizeHigh, now.nFileSizeLow) != native.size ||
        joined(now.ftLastWriteTime) != native.last_write) {
        return changed;
    }
    return {};
}

}  // namespace

Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts, ParmWorkspace& /*space*/) {
    NativeParmFile& native = file.native;
    WidePath temp{};
    std::wstring_view temp_name;
    HANDLE created = create_new_file(native, temp, temp_name);
    if (created == INVALID_HANDLE_VALUE) {
        return system_fault("cannot create the new file");
    }
    Fault fault = fill_new_file(created, native, parts);
    if (CloseHandle(created) == 0 && !fault) {
        fault = system_fault("cannot close the new file");
    }
    if (!fault) {
        fault = check_unchanged(native);
    }
    if (!fault) {
        // The old file's handle shares no deletion: it must go before its name can be replaced.
        CloseHandle(native.file);
        native.file = nullptr;
        if (MoveFileExW(temp.data(), native.path.data(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
            fault = system_fault("cannot rename the new file over it");
        }
    }
    if (fault && DeleteFileW(temp.data()) == 0) {
        windows::narrow(temp_name, file.left_behind);
        file.left_behind_code =
            std::error_code(static_cast<int>(GetLastError()), windows::system_category());
    }
    return fault;
}

// The move was written through; a directory is flushed too where the system allows it.
Fault sync_parm_directory(const ParmFile& file) {
    WidePath directory{};
    const std::wstring_view path(file.native.path.data());
    std::copy_n(path.begin(), file.native.name_offset, directory.begin());
    directory.at(file.native.name_offset) = L'\0';
    HANDLE handle = CreateFileW(directory.data(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        (void)FlushFileBuffers(handle);
        CloseHandle(handle);
    }
    return {};
}

}  // namespace parmconv
