// The Parm file's backup on a volume that keeps no hard links (FAT, exFAT, some network shares):
// a copy of the old file at NAME.bak, made as a new file is (exclusively, shared with no one,
// written whole and flushed, with the old file's encryption, compression, security, streams and
// attributes), and given its time of writing. One that a stopped run left is known by what a run
// could have made: a plain file of one link, with the file's owners and its bytes.

#include <windows.h>

#include <algorithm>

#include "parm_file.hpp"
#include "windows_file.hpp"

namespace parmconv {

bool windows::volume_has_hard_links(HANDLE file) {
    constexpr DWORD supports_hard_links = 0x00400000;  // FILE_SUPPORTS_HARD_LINKS, Windows 7 on
    DWORD flags = 0;
    return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ==
               0 ||
           (flags & supports_hard_links) != 0;
}

Fault windows::copy_backup(ParmFile& file, const WidePath& path, ParmWorkspace& space) {
    NativeParmFile& native = file.native;
    const auto fault = [](DWORD error) { return system_fault("cannot keep its backup", error); };
    if (native.size > native.head.size()) {
        return fault(ERROR_FILE_TOO_LARGE);  // no old layout is that long
    }
    Handle copy = create_file_like(native, owner_must_be_set(native.file.get()), path.data());
    if (!copy.valid()) {
        const DWORD error = GetLastError();
        return fault(error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error);
    }
    const NewLayoutParts bytes{std::span<const std::byte>(native.head).first(native.size)};
    const FILETIME written{static_cast<DWORD>(native.last_write),
                           static_cast<DWORD>(native.last_write >> 32U)};
    Fault failed = fill_file(copy.get(), native, bytes, path.data(), space);
    if (!failed && SetFileTime(copy.get(), nullptr, nullptr, &written) == 0) {
        failed = fault(GetLastError());
    }
    if (!failed && !identify(copy.get(), native.kept_backup)) {
        failed = fault(GetLastError());
    }
    if (failed) {
        remove_by_handle(copy.get());
        return failed;
    }
    if (const DWORD closing = copy.close(); closing != 0) {
        return fault(closing);
    }
    return {};
}

bool windows::is_copy_of_old_file(const NativeParmFile& native, const wchar_t* path) {
    const Handle copy(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return copy.valid() && GetFileInformationByHandle(copy.get(), &info) != 0 &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ==
               0 &&
           info.nNumberOfLinks == 1 &&
           joined(info.nFileSizeHigh, info.nFileSizeLow) == native.size &&
           same_owners_of(copy.get(), native.file.get()) && native.size <= native.head.size() &&
           reads_as(copy.get(), std::span<const std::byte>(native.head).first(native.size));
}

}  // namespace parmconv
