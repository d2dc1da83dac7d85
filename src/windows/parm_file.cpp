// The Parm file on Windows: found by listing the current directory, opened for update with the
// wide-character calls and shared for reading and deletion only, so that no other program
// writes it during the run while it can still be replaced, and read. Its replacement is in
// replace.cpp.

#include "parm_file.hpp"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <span>
#include <string>
#include <string_view>

#include "texts.hpp"
#include "windows_file.hpp"

namespace parmconv {
namespace {

using windows::joined;
using windows::system_fault;

// Collects the directory's entries that match the Parm file's name ignoring letter case, from a
// listing of all of them: a search for the name itself could pick another entry than the one
// the open would, where a directory tells letter case apart. The exact name wins. Notes whether
// the entry taken is a reparse point (a link), as the listing tells, and a new file an earlier
// run left.
Fault scan_for_name(const wchar_t* pattern, ParmFile& file) {
    WIN32_FIND_DATAW entry{};
    const windows::Search search(
        FindFirstFileExW(pattern, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
    if (!search.valid()) {
        return system_fault();
    }
    bool exact = false;
    DWORD first_tag = 0;
    DWORD exact_tag = 0;
    do {
        const std::wstring_view name(static_cast<const wchar_t*>(entry.cFileName));
        // A reparse point's tag is in the listing's first reserved field.
        const DWORD tag =
            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entry.dwReserved0 : 0;
        if (matches_parm_file_name(name)) {
            EntryName ascii{};  // as it matches an ASCII name
            std::transform(name.begin(), name.end(), ascii.begin(),
                           [](wchar_t c) { return static_cast<char>(c); });
            first_tag = file.name_count == 0 ? tag : first_tag;
            const bool this_exact = note_parm_file_entry(file, ascii.data());
            exact_tag = this_exact ? tag : exact_tag;
            exact = this_exact || exact;
        } else if (name.size() < 32) {  // as long as a new file's name, at most
            note_earlier_new_file(file.earlier_new_file, windows::utf8(name));
        }
    } while (FindNextFileW(search.get(), &entry) != 0);
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) {
        return system_fault(nullptr, error);
    }
    file.native.listed_reparse_tag = exact ? exact_tag : first_tag;
    return choose_parm_file(file, exact, system_fault(nullptr, ERROR_FILE_NOT_FOUND));
}

// The entry's path in the directory, in the workspace: "DIRECTORY\NAME", or the name alone in
// the current directory; false when it does not fit.
bool entry_path(const ParmDirectory& where, std::string_view name, ParmWorkspace& space) {
    std::array<wchar_t, windows_path_size>& path = space.path;
    if (where.path.size() + 1 + name.size() + 1 > path.size()) {
        return false;
    }
    std::size_t at = where.path.copy(path.data(), where.path.size());
    if (!where.path.empty()) {
        path.at(at++) = L'\\';
    }
    for (const char c : name) {
        path.at(at++) = static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    path.at(at) = L'\0';
    return true;
}

// In a tree that parmconv-all walks, a link (any reparse point) named calparm.dat is refused, as
// whoever owns a folder there could have made it; parmconv follows links as Windows does.
constexpr const char* refused_link = "refusing to follow it";

// Why a reparse point is refused: a file that Windows keeps compressed (compact /exe) or a cloud
// file's placeholder, told as what it is, where it is found; any other is a link, followed only
// outside a tree given.
Fault reparse_fault(DWORD tag) {
    constexpr DWORD windows_overlay = 0x80000017;  // IO_REPARSE_TAG_WOF
    constexpr DWORD cloud = 0x9000001A;            // IO_REPARSE_TAG_CLOUD, with its 16 variants
    if (tag == windows_overlay) {
        return Fault::said("refusing to rewrite it",
                           "Windows keeps it compressed (compact /exe): uncompress it first, with "
                           "compact /u");
    }
    if ((tag & 0xFFFF0FFFU) == cloud) {
        return Fault::said("refusing to rewrite it",
                           "it is a cloud file's placeholder: keep it on this device first "
                           "(\"Always keep on this device\")");
    }
    return Fault::said(refused_link, "it is a link (a reparse point) in a tree given");
}

// Takes the file for this installation where the run keeps claims, by where it finally is (links
// followed, letter case ignored), before anything opens it in a way that could keep another
// installation's run off it: for the rest of the run where a link may have led to it.
void claim_entry(const wchar_t* entry, DWORD flags, const ClaimFile& claim, ParmFile& file) {
    if (!claim) {
        return;
    }
    const bool reaches_links = (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
    const windows::Handle seen(CreateFileW(entry, FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, flags, nullptr));
    std::wstring place(windows_path_size, L'\0');
    const DWORD length =
        seen.valid()
            ? GetFinalPathNameByHandleW(seen.get(), place.data(), static_cast<DWORD>(place.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)
            : 0;
    // One that cannot be seen fails as it is opened. Every file is claimed, reached by a link
    // or not: another installation may reach the same one by a link.
    if (length > 0 && length < place.size()) {
        place.resize(length);
        std::transform(place.begin(), place.end(), place.begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
        (void)claim_parm_file(file, claim, windows::utf8(place), reaches_links);
    }
}

// Why the entry could not be opened for update: another program's handle, or where the system
// says only that access is denied, what refuses as the entry tells it, or the system's reason.
Fault open_fault(const wchar_t* entry, DWORD error) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
        return Fault::said(text::in_use);
    }
    const DWORD attributes =
        error == ERROR_ACCESS_DENIED ? GetFileAttributesW(entry) : INVALID_FILE_ATTRIBUTES;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Fault::said(windows::is_folder);
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return Fault::said(windows::is_read_only);
    }
    return system_fault(nullptr, error);
}

// Opens the entry for update, sharing it for reading only, and learns what it is: a file on a
// disk that may be written, its real path (links followed), and its identity and times.
Fault open_for_update(const wchar_t* entry, DWORD flags, NativeParmFile& native) {
    // With DELETE access, no other program that does not share the file's deletion can hold it
    // open meanwhile, as such a program would keep its name from being replaced.
    // A scanner's or an indexer's brief handle is waited out for a moment, as the rename waits
    // it out: at most eight tries, 50 ms apart.
    const bool opened = windows::for_a_moment(
        [&] {
            native.file.reset(CreateFileW(entry, GENERIC_READ | GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
            return native.file.valid();
        },
        [](DWORD error) { return error == ERROR_SHARING_VIOLATION; });
    if (!opened) {
        return open_fault(entry, GetLastError());
    }
    HANDLE file = native.file.get();
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK) {
        return Fault::said(text::not_regular);
    }
    if (GetFileInformationByHandle(file, &info) == 0) {
        return system_fault();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        return reparse_fault(
            GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof(tag)) != 0
                ? tag.ReparseTag
                : 0);
    }
    // The system refuses to open a read-only file for writing; so must a run whose system
    // would not (wine run by root), as the attribute is the user's word.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return Fault::said(windows::is_read_only);
    }
    const DWORD length =
        GetFinalPathNameByHandleW(file, native.path.data(), static_cast<DWORD>(native.path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= native.path.size()) {
        return system_fault("cannot learn where it is",
                            length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    }
    const std::wstring_view path(native.path.data(), length);
    native.name_offset = path.rfind(L'\\') + 1;
    if (!windows::identify(file, native.id)) {
        return system_fault();
    }
    native.size = joined(info.nFileSizeHigh, info.nFileSizeLow);
    native.last_write = joined(info.ftLastWriteTime);
    native.creation = joined(info.ftCreationTime);
    native.attributes = info.dwFileAttributes;
    return {};
}

// Reads until the buffer is full or the file ends; count tells how much arrived.
Fault read_fully(HANDLE file, std::span<std::byte> buffer, std::size_t& count) {
    count = 0;
    while (count < buffer.size()) {
        DWORD got = 0;
        if (ReadFile(file, buffer.subspan(count).data(), static_cast<DWORD>(buffer.size() - count),
                     &got, nullptr) == 0) {
            const DWORD error = GetLastError();
            return error == ERROR_LOCK_VIOLATION ? Fault::said(text::in_use)
                                                 : system_fault("cannot read it", error);
        }
        if (got == 0) {
            break;
        }
        count += got;
    }
    return {};
}

}  // namespace

Fault open_current_directory(ParmDirectory& directory) {
    directory = {};
    return {};
}

Fault directory_id(const ParmDirectory& directory, FileId& id) {
    HANDLE handle = directory.handle.get();
    windows::Handle current;
    if (handle == nullptr) {  // the current directory
        current.reset(CreateFileW(L".", FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        handle = current.get();
    }
    return handle != nullptr && windows::identify(handle, id) ? Fault{} : system_fault();
}

Fault read_old_parm_file(const ParmDirectory& where, const ClaimFile& claim, ParmFile& file,
                         FileHead& head, ParmWorkspace& space) {
    const Fault too_long = system_fault(nullptr, ERROR_FILENAME_EXCED_RANGE);
    if (!entry_path(where, "*", space)) {
        return too_long;
    }
    if (where.listed_exact) {  // the walk's listing showed the exact name
        (void)note_parm_file_entry(file, parm_file_name);
        file.native.listed_reparse_tag = where.listed_reparse_tag;
        file.earlier_new_file = where.listed_new_file;
    } else if (Fault fault = scan_for_name(space.path.data(), file)) {
        return fault;
    }
    if (!entry_path(where, file.names[0].data(), space)) {
        return too_long;
    }
    const DWORD flags = where.handle.valid() ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    if (flags != 0 && file.native.listed_reparse_tag != 0) {
        return reparse_fault(file.native.listed_reparse_tag);
    }
    claim_entry(space.path.data(), flags, claim, file);
    if (!file.same_as.empty()) {
        return {};
    }
    if (Fault fault = open_for_update(space.path.data(), flags, file.native)) {
        return fault;
    }
    file.size = file.native.size;
    if (Fault fault = read_fully(file.native.file.get(), head, file.head_count)) {
        return fault;
    }
    file.native.head = head;  // to tell, after a fallback replacement, whether it changed
    return {};
}

void release_parm_file(ParmFile& file) {
    discard_new_parm_file(file);
    file.native.backup.reset();
    file.native.file.reset();
}

}  // namespace parmconv
