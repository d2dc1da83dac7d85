// A directory of a tree's walk on Windows: opened by its parent's path while the parent is held
// open without delete sharing (so that no one can rename it meanwhile), with
// FILE_FLAG_OPEN_REPARSE_POINT, and entered only if the handle is a plain directory: a symbolic
// link, a junction or any other reparse point is never followed. Paths are in the \\?\ form, so
// that no depth is too long for them.

#include "walk_directory.hpp"

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "texts.hpp"
#include "windows_file.hpp"

namespace parmconv {
namespace {

using windows::Handle;
using windows::Search;
using windows::system_fault;
using windows::utf8;
using windows::wide;

// Opens a directory for listing, sharing it for reading and writing but not for deletion.
Handle open_directory(const std::wstring& path, DWORD flags) {
    return Handle(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

}  // namespace

// A volume mounted in a folder is a reparse point there, which the walk never enters, and no
// directory has a second name: each is reached by one path.
MountCounts count_mounts() {
    return {true, {}};
}

Fault open_tree_root(const char* path, ParmDirectory& root) {
    Handle handle = open_directory(wide(path), 0);
    if (!handle.valid()) {
        return system_fault();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    std::wstring final_path(windows_path_size, L'\0');
    const DWORD length = GetFileInformationByHandle(handle.get(), &info) == 0
                             ? 0
                             : GetFinalPathNameByHandleW(handle.get(), final_path.data(),
                                                         static_cast<DWORD>(final_path.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= final_path.size() ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return system_fault(nullptr, length == 0 ? GetLastError() : ERROR_DIRECTORY);
    }
    final_path.resize(length);
    while (!final_path.empty() && final_path.back() == L'\\') {
        final_path.pop_back();
    }
    root = {std::move(handle), final_path};
    return {};
}

// The directory's handle and its \\?\ path; once it is listed, its search and the entry listed
// last, the one the search began with until it is taken.
struct WalkDirectory::Native {
    Handle directory;
    std::wstring path;
    Search search;
    WIN32_FIND_DATAW last{};
    bool first_taken = false;
    bool exact = false;  // what the listing showed so far of the Parm file
    DWORD exact_tag = 0;
    EntryName new_file{};

    // Holds the directory open by its handle, and learns which it is.
    Fault hold(Handle opened, std::wstring opened_path, FileId& id) {
        if (!windows::identify(opened.get(), id)) {
            return system_fault(text::cannot_search);
        }
        directory = std::move(opened);
        path = std::move(opened_path);
        return {};
    }

    // The next entry, the one the search began with first; false at the end, or on a failure
    // (which GetLastError then tells).
    bool take_next() {
        if (!std::exchange(first_taken, true)) {
            return true;
        }
        return FindNextFileW(search.get(), &last) != 0;
    }
};

WalkDirectory::WalkDirectory() : native_(std::make_unique<Native>()) {}
WalkDirectory::WalkDirectory(WalkDirectory&& other) noexcept = default;
WalkDirectory& WalkDirectory::operator=(WalkDirectory&& other) noexcept = default;
WalkDirectory::~WalkDirectory() = default;

Fault WalkDirectory::take_root(ParmDirectory root) {
    return native_->hold(std::move(root.handle), std::move(root.path), id_);
}

Fault WalkDirectory::open_child(WalkDirectory& child, bool& vanished) const {
    std::wstring path =
        native_->path + L'\\' + static_cast<const wchar_t*>(native_->last.cFileName);
    Handle opened = open_directory(path, FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!opened.valid()) {
        vanished = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
        return system_fault(text::cannot_search);
    }
    if (GetFileInformationByHandle(opened.get(), &info) == 0) {
        return system_fault(text::cannot_search);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Fault::said("refusing to enter it", "it is no longer a plain directory");
    }
    return child.native_->hold(std::move(opened), std::move(path), child.id_);
}

Fault WalkDirectory::start_listing() {
    Native& native = *native_;
    const std::wstring pattern = native.path + L"\\*";
    native.search = Search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &native.last,
                                            FindExSearchNameMatch, nullptr, 0));
    return native.search.valid() ? Fault{} : system_fault(text::cannot_search);
}

ListedEntry WalkDirectory::next() {
    Native& native = *native_;
    while (native.take_next()) {
        const std::wstring_view name = static_cast<const wchar_t*>(native.last.cFileName);
        const DWORD attributes = native.last.dwFileAttributes;
        if (name == L"." || name == L"..") {
            continue;
        }
        if (matches_parm_file_name(name)) {
            if (name == L"calparm.dat") {
                native.exact = true;
                // A reparse point's tag is in the listing's first reserved field.
                native.exact_tag =
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? native.last.dwReserved0 : 0;
            }
            return {ListedEntry::Kind::parm_file, {}, {}};
        }
        if (name.size() < 32) {  // as long as a new file's name, at most
            note_earlier_new_file(native.new_file, utf8(name));
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            continue;
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return {ListedEntry::Kind::not_entered, utf8(name),
                    Fault::said("it is a reparse point (a link, a junction or a mount point)")};
        }
        return {ListedEntry::Kind::directory, utf8(name), {}};
    }
    if (GetLastError() != ERROR_NO_MORE_FILES) {  // a listing cut short is no end
        return {ListedEntry::Kind::failed, {}, system_fault(text::cannot_list)};
    }
    return {};
}

Fault WalkDirectory::pin(ParmDirectory& directory) {
    Handle again = open_directory(native_->path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!again.valid()) {
        return system_fault(text::cannot_search);
    }
    directory = {std::move(again), native_->path, native_->exact, native_->exact_tag,
                 native_->new_file};
    return {};
}

}  // namespace parmconv
