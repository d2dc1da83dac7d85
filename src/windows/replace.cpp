// Replacing the Parm file on Windows: a new file in the same directory, shared with no one until
// the run is done with it, written whole and flushed, given the old file's attributes,
// compression, encryption, streams, creation time and security descriptor, then put at the old
// name by the placing step (place.cpp), provided the name still holds the file read, as it was
// read. The old file stays open, shared for reading and deletion only, so that no other program
// can write it while the run works. ReplaceFileW is not used: it may rename the old file away
// first.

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

}  // namespace

Fault windows::fill_file(HANDLE file, const NativeParmFile& native, const NewLayoutParts& parts,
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

Fault windows::check_unchanged(const NativeParmFile& native) {
    if (Fault fault = stop_requested()) {
        return fault;
    }
    const Fault changed = Fault::said(text::changed_during_run);
    BY_HANDLE_FILE_INFORMATION now{};
    const Handle name(CreateFileW(native.path.data(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!name.valid()) {
        return changed;
    }
    FileId named_id;
    const bool known = windows::identify(name.get(), named_id) &&
                       GetFileInformationByHandle(native.file.get(), &now) != 0;
    if (!known || named_id != native.id ||
        joined(now.nFileSizeHigh, now.nFileSizeLow) != native.size ||
        joined(now.ftLastWriteTime) != native.last_write) {
        return changed;
    }
    return {};
}

Fault write_new_parm_file(ParmFile& file, const NewLayoutParts& parts, bool /*sync*/,
                          ParmWorkspace& space) {
    NativeParmFile& native = file.native;
    if (Fault fault = stop_requested()) {
        return fault;
    }
    std::wstring_view temp_name;
    native.new_file = windows::create_new_file(
        native, windows::owner_must_be_set(native.file.get()), native.new_path, temp_name);
    if (!native.new_file.valid()) {
        return system_fault(text::cannot_create);
    }
    // Always flushed alone: the system has no sync of a volume that a run may ask for.
    Fault fault =
        windows::fill_file(native.new_file.get(), native, parts, native.new_path.data(), space);
    if (fault) {
        discard_new_parm_file(file);
    }
    return fault;
}

Fault place_new_parm_file(ParmFile& file, bool keep_backup, ParmWorkspace& space) {
    NativeParmFile& native = file.native;
    bool replaced = false;
    const Fault fault = windows::place_at_name(
        file, native.new_file, native.new_path,
        keep_backup ? Replacement::conversion_keeping_backup : Replacement::conversion, space,
        replaced);
    if (!replaced) {
        discard_new_parm_file(file);
    }
    native.new_file.reset();
    return fault;
}

void discard_new_parm_file(ParmFile& file) {
    NativeParmFile& native = file.native;
    if (native.new_file.valid() && !windows::remove_by_handle(native.new_file.get())) {
        windows::left_behind(file, LeftBehind::new_file,
                             std::wstring_view(native.new_path.data() + native.name_offset),
                             GetLastError());
    }
    native.new_file.reset();
}

bool file_system_syncs_report_errors() {
    return false;
}

bool same_file_system(const ParmFile& a, const ParmFile& b) {
    return a.native.id.device == b.native.id.device;
}

Fault sync_file_system(const ParmFile& /*file*/) {
    return {};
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
