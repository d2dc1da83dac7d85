// The Parm file's backup on Windows, NAME.bak beside the file itself: kept by a second hard link
// to the old file as it is replaced, so that it is that very file (its streams, security
// descriptor and times); and put back by the same rename a conversion makes, only while the file
// at the name is still exactly the backup's conversion. A backup is only what a run could have
// made: a plain file, never a reparse point, of one link, the file's owner's and group's; one
// that is there already is never overwritten. What a stopped run left there, the next one
// finishes. And what a replacement would be refused for, told without writing.

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "parm_file.hpp"
#include "texts.hpp"
#include "windows_file.hpp"

namespace parmconv {
namespace {

using windows::joined;
using windows::system_fault;
using windows::WidePath;

// The backup's path beside the file: its path + ".bak".
bool backup_path(const NativeParmFile& native, WidePath& path) {
    const std::wstring_view file(native.path.data());
    if (file.size() + backup_suffix.size() + 1 > path.size()) {
        return false;
    }
    std::copy(backup_suffix.begin(), backup_suffix.end(),
              std::copy(file.begin(), file.end(), path.begin()));
    path.at(file.size() + backup_suffix.size()) = L'\0';
    return true;
}

// The backup's name, as shown.
EntryName backup_name(const NativeParmFile& native) {
    EntryName name{};
    const std::wstring_view file(native.path.data() + native.name_offset);
    windows::narrow(file, name);
    const std::string_view narrowed(name.data());
    if (narrowed.size() + backup_suffix.size() < name.size()) {
        std::copy(backup_suffix.begin(), backup_suffix.end(), name.begin() + narrowed.size());
    }
    return name;
}

Fault backup_fault(const NativeParmFile& native, DWORD error) {
    return system_fault("cannot keep its backup", error).about(backup_name(native).data());
}

// Whether the file at the path is the one of this identity.
bool is_file(const wchar_t* path, const FileId& id) {
    const windows::Handle file(CreateFileW(
        path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FileId found;
    return file.valid() && windows::identify(file.get(), found) && found == id;
}

// Whether the file at the path is what a stopped conversion left as its backup: the old file
// itself, or where the volume keeps no hard links, a copy of it.
bool stopped_runs_backup(const NativeParmFile& native, const wchar_t* path) {
    return is_file(path, native.id) || (!windows::volume_has_hard_links(native.file.get()) &&
                                        windows::is_copy_of_old_file(native, path));
}

}  // namespace

Fault windows::keep_backup(ParmFile& file, ParmWorkspace& space) {
    NativeParmFile& native = file.native;
    WidePath path{};
    if (!backup_path(native, path)) {
        return backup_fault(native, ERROR_FILENAME_EXCED_RANGE);
    }
    native.kept_backup = native.id;
    if (CreateHardLinkW(path.data(), native.path.data(), nullptr) == 0) {
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && !volume_has_hard_links(native.file.get())) {
            if (Fault fault = copy_backup(file, path, space)) {
                return fault.about(backup_name(native).data());
            }
            file.backup = backup_name(native);
            return {};
        }
        if (error != ERROR_ALREADY_EXISTS || !stopped_runs_backup(native, path.data())) {
            // One that is there is told as the check tells it.
            return backup_fault(native, error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error);
        }
        const Handle taken(CreateFileW(path.data(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
        if (!taken.valid() || !identify(taken.get(), native.kept_backup)) {
            return backup_fault(native, GetLastError());
        }
        file.finished_interrupted = true;  // a stopped conversion's, taken as this one's
    }
    file.backup = backup_name(native);
    return {};
}

void windows::drop_backup(ParmFile& file) {
    WidePath path{};
    if (file.backup[0] != '\0' && backup_path(file.native, path) &&
        is_file(path.data(), file.native.kept_backup) && DeleteFileW(path.data()) == 0) {
        file.backup_left =
            std::error_code(static_cast<int>(GetLastError()), windows::system_category());
        return;  // named as left behind
    }
    file.backup = {};
}

Fault check_replaceable(ParmFile& file, Replacement replacement) {
    DWORD flags = 0;
    if (GetVolumeInformationByHandleW(file.native.file.get(), nullptr, 0, nullptr, nullptr, &flags,
                                      nullptr, 0) != 0 &&
        (flags & FILE_READ_ONLY_VOLUME) != 0) {
        return system_fault("cannot be replaced", ERROR_WRITE_PROTECT);
    }
    WidePath path{};
    if (replacement == Replacement::conversion_keeping_backup && backup_path(file.native, path) &&
        GetFileAttributesW(path.data()) != INVALID_FILE_ATTRIBUTES) {
        if (!stopped_runs_backup(file.native, path.data())) {
            return backup_fault(file.native, ERROR_FILE_EXISTS);
        }
        file.finished_interrupted = true;
    }
    return {};
}

Fault read_parm_backup(ParmFile& file, FileHead& head, std::size_t& count, std::uint64_t& size,
                       BackupFound& found) {
    NativeParmFile& native = file.native;
    found = BackupFound::none;
    WidePath path{};
    if (!backup_path(native, path)) {  // no backup can have a name that long
        return {};
    }
    native.backup.reset(CreateFileW(path.data(), GENERIC_READ | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!native.backup.valid() && GetLastError() == ERROR_FILE_NOT_FOUND) {
        return {};
    }
    file.backup = backup_name(native);
    if (!native.backup.valid()) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(path.data());
        if (error == ERROR_SHARING_VIOLATION) {
            return Fault::said(text::in_use).about(file.backup.data());
        }
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return Fault::said(text::refusing_backup, windows::is_folder).about(file.backup.data());
        }
        return system_fault(text::cannot_open_backup, error).about(file.backup.data());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(native.backup.get(), &info) == 0) {
        return system_fault(text::cannot_open_backup).about(file.backup.data());
    }
    if (!windows::identify(native.backup.get(), native.backup_id)) {
        return system_fault(text::cannot_open_backup).about(file.backup.data());
    }
    if (native.backup_id == native.id) {
        found = BackupFound::file_itself;
        return {};
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        GetFileType(native.backup.get()) != FILE_TYPE_DISK) {
        return Fault::said(text::refusing_backup, "not a plain file").about(file.backup.data());
    }
    if (info.nNumberOfLinks != 1) {
        return Fault::said(text::refusing_backup, text::other_links).about(file.backup.data());
    }
    if (!windows::same_owners_of(native.backup.get(), native.file.get())) {
        return Fault::said(text::refusing_backup, text::other_owners).about(file.backup.data());
    }
    native.backup_size = joined(info.nFileSizeHigh, info.nFileSizeLow);
    native.backup_last_write = joined(info.ftLastWriteTime);
    size = native.backup_size;
    DWORD got = 0;
    if (ReadFile(native.backup.get(), head.data(), static_cast<DWORD>(head.size()), &got,
                 nullptr) == 0) {
        return system_fault("cannot read its backup").about(file.backup.data());
    }
    count = got;
    found = BackupFound::backup;
    return {};
}

Fault restore_parm_backup(ParmFile& file, ParmWorkspace& space) {
    NativeParmFile& native = file.native;
    WidePath path{};
    if (!backup_path(native, path)) {
        return system_fault(nullptr, ERROR_FILENAME_EXCED_RANGE);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(native.backup.get(), &info) == 0 ||
        joined(info.nFileSizeHigh, info.nFileSizeLow) != native.backup_size ||
        joined(info.ftLastWriteTime) != native.backup_last_write ||
        !is_file(path.data(), native.backup_id)) {
        return Fault::said(text::changed_during_run);
    }
    bool replaced = false;
    Fault fault =
        windows::place_at_name(file, native.backup, path, Replacement::restore, space, replaced);
    native.backup.reset();
    return fault;
}

Fault remove_parm_backup(ParmFile& file) {
    NativeParmFile& native = file.native;
    WidePath path{};
    if (!backup_path(native, path)) {
        return system_fault(nullptr, ERROR_FILENAME_EXCED_RANGE);
    }
    if (Fault fault = windows::check_unchanged(native)) {
        return fault;
    }
    if (!is_file(path.data(), native.backup_id)) {
        return Fault::said(text::changed_during_run);
    }
    native.backup.reset();
    if (DeleteFileW(path.data()) == 0) {
        return system_fault("cannot remove its backup").about(file.backup.data());
    }
    return {};
}

bool settle_earlier_new_file(ParmFile& file, std::span<const std::byte> conversion, bool remove) {
    const NativeParmFile& native = file.native;
    const std::wstring path = std::wstring(native.path.data(), native.name_offset) +
                              windows::wide(file.earlier_new_file.data());
    // Shared for reading alone: no other program has it open for writing, nor opens it so.
    const windows::Handle left(CreateFileW(path.c_str(), GENERIC_READ | DELETE | READ_CONTROL,
                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!left.valid() || GetFileInformationByHandle(left.get(), &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    FileId id;
    WidePath backup{};
    bool redundant =
        windows::identify(left.get(), id) &&
        (id == native.id || (backup_path(native, backup) && is_file(backup.data(), id)));
    const std::uint64_t size = joined(info.nFileSizeHigh, info.nFileSizeLow);
    if (!redundant && info.nNumberOfLinks == 1 && !conversion.empty() &&
        size <= conversion.size() && windows::same_owners_of(left.get(), native.file.get())) {
        redundant = windows::reads_as(left.get(), conversion.first(size));
    }
    if (!redundant || !remove) {
        return redundant;
    }
    // Deleted through the handle: the very file looked at, whatever its name holds by now.
    if (!windows::remove_by_handle(left.get())) {
        return false;
    }
    file.earlier_new_file = {};
    return true;
}

}  // namespace parmconv
