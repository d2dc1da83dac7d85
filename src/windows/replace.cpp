// Replacing the Parm file on Windows: a new file in the same directory, written whole and flushed,
// given the old file's attributes, compression, encryption, streams, creation time and security
// descriptor, then put at the old name in one step, provided the name still holds the file read,
// as it was read. The old file stays open, shared for reading and deletion only, so that no other
// program can write it before the new file has taken its name:
// - first by FileRenameInfoEx with POSIX semantics on the new file's handle (Windows 10 1607 and
//   later, on NTFS), which replaces a file that others hold open, the run's own handle included;
// - where the system answers that it has no such rename (FAT, exFAT, ReFS, older Windows, wine),
//   by MoveFileExW, which replaces no open file: the old file is then kept reachable by a second
//   hard link across the move, and checked after it; had another program written it in the
//   moment between, it is put back (or, if even that is refused, kept under its second name)
//   and the run says "changed during the run".
// A rename that another program's open handle stops is tried again for a moment, and then the
// run says that another program has the file open. ReplaceFileW is not used: it may rename the
// old file away first.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "parm_file.hpp"
#include "process.hpp"
#include "texts.hpp"
#include "windows_file.hpp"

namespace parmconv {
namespace {

using windows::Handle;
using windows::joined;
using windows::system_fault;
using windows::WidePath;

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

Fault fill_new_file(HANDLE file, const NativeParmFile& native, const NewLayoutParts& parts,
                    std::wstring_view path, ParmWorkspace& space) {
    if (Fault fault = windows::carry_compression(native, file)) {
        return fault;
    }
    for (const std::span<const std::byte> part : parts) {
        if (Fault fault = write_fully(file, part)) {
            return fault;
        }
    }
    if (FlushFileBuffers(file) == 0) {
        return system_fault("cannot flush the new file");
    }
    if (Fault fault = windows::check_encryption(native, file)) {
        return fault;
    }
    if (Fault fault = windows::carry_security(native.file.get(), file)) {
        return fault;
    }
    if (Fault fault = windows::carry_streams(native, path, space)) {
        return fault;
    }
    return windows::carry_attributes(native, file);
}

}  // namespace

Fault windows::check_unchanged(const NativeParmFile& native) {
    if (Fault fault = stop_requested()) {
        return fault;
    }
    const Fault changed = Fault::said(text::changed_during_run);
    BY_HANDLE_FILE_INFORMATION now{};
    BY_HANDLE_FILE_INFORMATION named{};
    const Handle name(CreateFileW(native.path.data(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!name.valid()) {
        return changed;
    }
    const bool known = GetFileInformationByHandle(name.get(), &named) != 0 &&
                       GetFileInformationByHandle(native.file.get(), &now) != 0;
    if (!known || named.dwVolumeSerialNumber != native.volume ||
        joined(named.nFileIndexHigh, named.nFileIndexLow) != native.index ||
        joined(now.nFileSizeHigh, now.nFileSizeLow) != native.size ||
        joined(now.ftLastWriteTime) != native.last_write) {
        return changed;
    }
    return {};
}

namespace {

// Whether the error says that another program's handle is in the way.
bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
}

// Makes the step again for a moment while another program's handle is in the way: at most
// eight times, 50 ms apart. The error of the last attempt is returned, or 0.
template <typename Step>
DWORD again_while_held(Step step) {
    DWORD error = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (step()) {
            return 0;
        }
        error = GetLastError();
        if (!held_by_another(error)) {
            return error;
        }
        Sleep(50);
    }
    return error;
}

// Why the rename was refused: another program's handle, or the system's reason. A move cannot
// replace a file that any other program holds open, for its attributes alone too, and says
// that access is denied: as the run was let open the file for its deletion, that is the other
// program's handle. A rename by handle goes past such handles, and a refusal of access is then
// what it says.
Fault rename_fault(DWORD error, bool by_move) {
    const bool in_use = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                        (error == ERROR_ACCESS_DENIED && by_move);
    return in_use ? Fault::said(text::in_use) : system_fault(text::cannot_rename, error);
}

// Whether the system has no rename with POSIX semantics here.
bool without_posix_rename(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

// Puts the new file at the old name by its handle, with POSIX semantics. Returns the error, 0
// when it is done.
DWORD rename_with_posix_semantics(HANDLE created, const NativeParmFile& native,
                                  ParmWorkspace& space) {
    const std::wstring_view path(native.path.data());
    constexpr DWORD replace_if_exists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
    constexpr DWORD posix_semantics = 0x2;    // FILE_RENAME_FLAG_POSIX_SEMANTICS
    constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
    static_assert(sizeof(space.rename) >= sizeof(FILE_RENAME_INFO) + windows_path_size * 2);
    // The record is of variable length, its path after it; the flags share a union with the
    // older rename's ReplaceIfExists.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(space.rename.data());
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access)
    info->Flags = replace_if_exists | posix_semantics;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    path.copy(static_cast<wchar_t*>(info->FileName), path.size());
    const auto size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + path.size() * sizeof(wchar_t));
    return again_while_held(
        [&] { return SetFileInformationByHandle(created, rename_info_ex, info, size) != 0; });
}

// Whether the file at the path is the old file's content as read, by its size, time of writing
// and first bytes.
bool still_as_read(const wchar_t* path, const NativeParmFile& native) {
    const Handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    FileHead head{};
    DWORD got = 0;
    const bool same =
        GetFileInformationByHandle(file.get(), &info) != 0 &&
        joined(info.nFileSizeHigh, info.nFileSizeLow) == native.size &&
        joined(info.ftLastWriteTime) == native.last_write &&
        ReadFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &got, nullptr) != 0 &&
        std::equal(head.begin(), head.begin() + got, native.head.begin());
    return same;
}

// Where there is no rename with POSIX semantics: the old file gets a second name, a hard link
// that keeps it reachable while MoveFileExW replaces its name, which needs it closed. Had another
// program opened and written it in that moment, it is moved back; if even that cannot be done
// (the other program holds the new file now), it is kept under its second name, which the
// message gives, and never removed. Without hard links (FAT), the moment stays unguarded.
Fault move_over(ParmFile& file, const WidePath& temp, WidePath& aside, bool& moved) {
    NativeParmFile& native = file.native;
    std::wstring_view aside_name;
    const bool linked = windows::make_aside_link(native, aside, aside_name);
    native.file.reset();
    const auto move = [&](const wchar_t* from) {
        return again_while_held([&] {
            return MoveFileExW(from, native.path.data(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        });
    };
    const DWORD error = move(temp.data());
    moved = error == 0;
    Fault fault = moved ? Fault{} : rename_fault(error, true);
    if (linked && moved && !still_as_read(aside.data(), native)) {
        fault = Fault::said(text::changed_during_run);
        if (move(aside.data()) != 0) {
            windows::left_behind(file, LeftBehind::changed_old_file, aside_name);
        }
        return fault;  // the second name is gone with the move, or holds the only copy
    }
    if (linked && DeleteFileW(aside.data()) == 0 && file.left_behind.kind == LeftBehind::none) {
        windows::left_behind(file, LeftBehind::old_file, aside_name, GetLastError());
    }
    return fault;
}

}  // namespace

Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts, bool keep_backup,
                          ParmWorkspace& space) {
    NativeParmFile& native = file.native;
    if (Fault fault = stop_requested()) {
        return fault;
    }
    WidePath temp{};
    std::wstring_view temp_name;
    Handle created = windows::create_new_file(native, windows::owner_must_be_set(native.file.get()),
                                              temp, temp_name);
    if (!created.valid()) {
        return system_fault(text::cannot_create);
    }
    Fault fault = fill_new_file(created.get(), native, parts, temp.data(), space);
    if (!fault) {
        fault = windows::check_unchanged(native);
    }
    if (!fault && keep_backup) {
        fault = windows::keep_backup(file);
    }
    bool renamed = false;
    if (!fault) {
        fault = windows::put_at_name(file, std::move(created), temp, space, renamed);
    }
    if (fault && !renamed) {
        windows::drop_backup(file);
    }
    if (fault && !renamed && DeleteFileW(temp.data()) == 0) {
        windows::left_behind(file, LeftBehind::new_file, temp_name, GetLastError());
    }
    return fault;
}

Fault windows::put_at_name(ParmFile& file, Handle replacement, const WidePath& path,
                           ParmWorkspace& space, bool& renamed) {
    Fault fault;
    const DWORD error = rename_with_posix_semantics(replacement.get(), file.native, space);
    renamed = error == 0;
    if (error != 0 && !without_posix_rename(error)) {
        fault = rename_fault(error, false);
    }
    if (const DWORD closing = replacement.close(); closing != 0 && !fault) {
        fault = system_fault("cannot close the new file", closing);
    }
    if (!fault && !renamed) {
        fault = move_over(file, path, space.aside, renamed);
    }
    return fault;
}

// The directory is flushed too, so that the new name is on disk; where that fails, the file is
// converted all the same, and the run warns.
Fault sync_parm_directory(const ParmFile& file) {
    WidePath directory{};
    const std::wstring_view path(file.native.path.data());
    std::copy_n(path.begin(), file.native.name_offset, directory.begin());
    directory.at(file.native.name_offset) = L'\0';
    const char* what = "cannot flush its folder";
    const windows::Handle handle(CreateFileW(
        directory.data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        return system_fault(what);
    }
    return FlushFileBuffers(handle.get()) == 0 ? system_fault(what) : Fault{};
}

}  // namespace parmconv
