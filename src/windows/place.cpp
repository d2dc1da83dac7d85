// Putting a file at the Parm file's name on Windows, the one step that a conversion (its new
// file) and a restore (the backup) share, on the incoming file's own handle, which no other
// program may write through from before it has the name until the step is done:
// - first by FileRenameInfoEx with POSIX semantics (Windows 10 1607 and later, on NTFS), which
//   replaces a file that others hold open, the run's own handle of the file read included, so
//   that no other program can write the file read before it has lost its name;
// - where the system answers that it has no such rename (FAT, exFAT, ReFS, older Windows,
//   wine), by the older rename on the same handle, which replaces no file held open: the run then
//   lets the file read go, kept reachable by a second hard link. Once the incoming file has the
//   name, the file read is taken back under its second name, shared with no one: if that cannot
//   be done, or it is not as read, another program may have written it, and it goes back to the
//   name (or, if even that is refused, stays under its second name, which the message gives),
//   while the incoming file, which nobody could write, goes back to where it came from. Without
//   hard links (FAT), the moment between letting the file go and the rename stays unguarded.
// A rename that another program's handle stops is tried again for a moment, and then the run
// says that another program has the file open.

#include <windows.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "parm_file.hpp"
#include "texts.hpp"
#include "windows_file.hpp"

namespace parmconv {
namespace {

using windows::Handle;
using windows::joined;
using windows::system_fault;
using windows::WidePath;

// Whether the error says that another program's handle is in the way.
bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
}

// Why the rename was refused: another program's handle, or the system's reason. The older
// rename cannot replace a file that any other program holds open, for its attributes alone too,
// and says that access is denied: as the run was let open the file for its deletion, that is
// the other program's handle. A rename with POSIX semantics goes past such handles, and a
// refusal of access is then what it says.
Fault rename_fault(DWORD error, bool older, bool restoring) {
    const bool in_use = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                        (error == ERROR_ACCESS_DENIED && older);
    return in_use ? Fault::said(text::in_use)
                  : system_fault(restoring ? text::cannot_put_back : text::cannot_rename, error);
}

// Whether the system has no rename with POSIX semantics here.
bool without_posix_rename(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

enum class Rename {
    posix_replacing,  // FileRenameInfoEx, replacing a file held open
    replacing,        // FileRenameInfo, replacing a file no one holds open
    not_replacing,    // FileRenameInfo, where nothing has the name
};

// Gives the file open as handle the path, by that handle; tried again for a moment while
// another program's handle is in the way: at most eight times, 50 ms apart. Returns the error
// of the last attempt, or 0.
DWORD rename_by_handle(HANDLE handle, std::wstring_view path, Rename how, ParmWorkspace& space) {
    constexpr DWORD replace_if_exists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
    constexpr DWORD posix_semantics = 0x2;    // FILE_RENAME_FLAG_POSIX_SEMANTICS
    constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
    static_assert(sizeof(space.rename) >= sizeof(FILE_RENAME_INFO) + (windows_path_size + 1) * 2);
    // The record is of variable length, its path after it; the flags share a union with the
    // older rename's ReplaceIfExists, its first byte.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(space.rename.data());
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access)
    info->Flags = how == Rename::posix_replacing ? replace_if_exists | posix_semantics
                  : how == Rename::replacing     ? replace_if_exists
                                                 : 0;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    // Ended by a NUL too, which the length leaves out, as some systems read the path to it.
    std::span<wchar_t> name(static_cast<wchar_t*>(info->FileName), path.size() + 1);
    name[path.copy(name.data(), path.size())] = L'\0';
    const auto size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + path.size() * sizeof(wchar_t));
    const FILE_INFO_BY_HANDLE_CLASS kind =
        how == Rename::posix_replacing ? rename_info_ex : FileRenameInfo;
    return windows::for_a_moment(
               [&] { return SetFileInformationByHandle(handle, kind, info, size) != 0; },
               held_by_another)
               ? 0
               : GetLastError();
}

// The file read, under its second name, opened again: shared with no one, so that no other
// program has it open, nor opens it, once this has it; none if that cannot be had for a moment.
Handle take_back_alone(const WidePath& aside) {
    Handle alone;
    windows::for_a_moment(
        [&] {
            alone.reset(CreateFileW(aside.data(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            return alone.valid();
        },
        held_by_another);
    return alone;
}

// Whether the file open is the file read, as read: its identity, size, time of writing and
// bytes.
bool as_read(HANDLE file, const NativeParmFile& native) {
    BY_HANDLE_FILE_INFORMATION info{};
    FileId id;
    return windows::identify(file, id) && id == native.id &&
           GetFileInformationByHandle(file, &info) != 0 &&
           joined(info.nFileSizeHigh, info.nFileSizeLow) == native.size &&
           joined(info.ftLastWriteTime) == native.last_write &&
           windows::reads_as(file,
                             std::span<const std::byte>(native.head)
                                 .first(std::min<std::uint64_t>(native.size, native.head.size())));
}

// After the incoming file took the name by the older rename, the file read having been let go:
// the file read, taken back alone and found as read, is removed from under its second name; any
// other, with what another program may have written, goes back to the name, the incoming file
// back to its own path. replaced tells where that leaves the name.
Fault settle_rename(ParmFile& file, const Handle& incoming, const WidePath& incoming_path,
                    const WidePath& aside, std::wstring_view aside_name, bool restoring,
                    ParmWorkspace& space, bool& replaced) {
    NativeParmFile& native = file.native;
    const std::wstring_view name(native.path.data());
    if (const Handle alone = take_back_alone(aside);
        alone.valid() && as_read(alone.get(), native)) {
        if (!windows::remove_by_handle(alone.get())) {
            windows::left_behind(file,
                                 restoring ? LeftBehind::converted_file : LeftBehind::old_file,
                                 aside_name, GetLastError());
        }
        return {};
    }
    const Fault changed = Fault::said(text::changed_during_run);
    const Handle read(CreateFileW(aside.data(), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FileId id;
    const bool found = read.valid() && windows::identify(read.get(), id) && id == native.id;
    if (found &&
        rename_by_handle(incoming.get(), incoming_path.data(), Rename::not_replacing, space) == 0) {
        if (rename_by_handle(read.get(), name, Rename::not_replacing, space) == 0) {
            replaced = false;
            return changed;
        }
        rename_by_handle(incoming.get(), name, Rename::not_replacing, space);
    }
    windows::left_behind(
        file, restoring ? LeftBehind::changed_converted_file : LeftBehind::changed_old_file,
        aside_name);
    return changed;  // the second name holds the only copy of what another program wrote
}

// The older rename, where there is no rename with POSIX semantics: see the head of the file.
Fault rename_over(ParmFile& file, Handle& incoming, const WidePath& incoming_path, bool restoring,
                  ParmWorkspace& space, bool& replaced) {
    NativeParmFile& native = file.native;
    std::wstring_view aside_name;
    const bool linked = windows::make_aside_link(native, space.aside, aside_name);
    native.file.reset();
    if (const DWORD error =
            rename_by_handle(incoming.get(), native.path.data(), Rename::replacing, space)) {
        if (linked) {
            DeleteFileW(space.aside.data());
        }
        return rename_fault(error, true, restoring);
    }
    replaced = true;
    if (!linked) {
        return {};
    }
    return settle_rename(file, incoming, incoming_path, space.aside, aside_name, restoring, space,
                         replaced);
}

}  // namespace

bool windows::reads_as(HANDLE file, std::span<const std::byte> bytes) {
    FileHead read{};
    DWORD got = 0;
    return bytes.size() <= read.size() &&
           ReadFile(file, read.data(), static_cast<DWORD>(read.size()), &got, nullptr) != 0 &&
           got == bytes.size() && std::equal(bytes.begin(), bytes.end(), read.begin());
}

bool windows::remove_by_handle(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != 0;
}

Fault windows::place_at_name(ParmFile& file, Handle& incoming, const WidePath& incoming_path,
                             Replacement replacement, ParmWorkspace& space, bool& replaced) {
    const bool restoring = replacement == Replacement::restore;
    replaced = false;
    if (Fault fault = check_unchanged(file.native)) {
        return fault;
    }
    if (replacement == Replacement::conversion_keeping_backup) {
        if (Fault fault = keep_backup(file, space)) {
            return fault;
        }
    }
    Fault fault;
    const DWORD error =
        rename_by_handle(incoming.get(), file.native.path.data(), Rename::posix_replacing, space);
    if (error == 0) {
        replaced = true;
    } else if (without_posix_rename(error)) {
        fault = rename_over(file, incoming, incoming_path, restoring, space, replaced);
    } else {
        fault = rename_fault(error, false, restoring);
    }
    if (replaced) {
        if (const DWORD closing = incoming.close(); closing != 0 && !fault) {
            fault = system_fault("cannot close the new file", closing);
        }
    }
    if (!replaced && !restoring) {
        drop_backup(file);
    }
    return fault;
}

}  // namespace parmconv
