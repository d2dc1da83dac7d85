// Walking a tree on Windows: each directory opened by its parent's path while the parent is held
// open without delete sharing (so that no one can rename it meanwhile), with
// FILE_FLAG_OPEN_REPARSE_POINT, and entered only if the handle is a plain directory: a symbolic
// link, a junction or any other reparse point is never followed. Paths are in the \\?\ form, so
// that no depth is too long for them.

#include "tree_walk.hpp"

#include <windows.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows_file.hpp"

namespace parmconv {
namespace {

using windows::system_fault;
using windows::utf8;
using windows::wide;

// Opens a directory for listing, sharing it for reading and writing but not for deletion.
HANDLE open_directory(const std::wstring& path, DWORD flags) {
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// A directory being listed.
struct Level {
    HANDLE directory;
    HANDLE search;
    WIN32_FIND_DATAW first;  // the entry the search began with, until it is taken
    bool first_taken;
    // cppcheck-suppress unusedStructMember ; read through levels.back() when a level is left
    std::size_t path_length;  // of its \\?\ path
    // cppcheck-suppress unusedStructMember ; likewise
    std::size_t shown_length;  // of the path shown
    bool installation;
};

void join(std::string& shown, std::string_view name) {
    if (shown.empty() || (shown.back() != '\\' && shown.back() != '/')) {
        shown += '\\';
    }
    shown += name;
}

}  // namespace

Fault open_tree_root(const char* path, ParmDirectory& root) {
    HANDLE handle = open_directory(wide(path), 0);
    if (handle == INVALID_HANDLE_VALUE) {
        return system_fault();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    std::wstring final_path(windows_path_size, L'\0');
    const DWORD length = GetFileInformationByHandle(handle, &info) == 0
                             ? 0
                             : GetFinalPathNameByHandleW(handle, final_path.data(),
                                                         static_cast<DWORD>(final_path.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= final_path.size() ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        const Fault fault = system_fault(nullptr, length == 0 ? GetLastError() : ERROR_DIRECTORY);
        CloseHandle(handle);
        return fault;
    }
    final_path.resize(length);
    while (!final_path.empty() && final_path.back() == L'\\') {
        final_path.pop_back();
    }
    root = {handle, final_path};
    return {};
}

namespace {

// The walk's state: the directories being listed, from the root down, and the current paths.
struct Walker {
    const WalkSink& sink;
    bool one_file_system;
    DWORD volume;  // the root's
    std::vector<Level> levels;
    std::wstring path;
    std::string shown;

    void fail(const Fault& fault) const { sink.failure(sink.context, shown, fault); }

    // Starts listing a directory held open; false when it cannot be listed.
    bool enter(HANDLE directory) {
        Level level{directory, nullptr, {}, false, path.size(), shown.size(), false};
        const std::wstring pattern = path + L"\\*";
        level.search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &level.first,
                                        FindExSearchNameMatch, nullptr, 0);
        if (level.search == INVALID_HANDLE_VALUE) {
            fail(system_fault("cannot search it"));
            CloseHandle(directory);
            return false;
        }
        levels.push_back(level);
        return true;
    }

    // Tells the directory being listed as an installation, once, with a handle of its own;
    // false ends the walk.
    bool tell_installation(Level& level) const {
        if (level.installation) {
            return true;
        }
        level.installation = true;
        HANDLE again = open_directory(path, FILE_FLAG_OPEN_REPARSE_POINT);
        if (again == INVALID_HANDLE_VALUE) {
            fail(system_fault("cannot search it"));
            return true;
        }
        ParmDirectory found{again, path};
        return sink.installation(sink.context, found, shown);
    }

    // Enters a subdirectory if the handle opened on it, not following it, is a plain directory.
    bool enter_child() {
        HANDLE child = open_directory(path, FILE_FLAG_OPEN_REPARSE_POINT);
        BY_HANDLE_FILE_INFORMATION info{};
        if (child == INVALID_HANDLE_VALUE || GetFileInformationByHandle(child, &info) == 0) {
            fail(system_fault("cannot search it"));
            if (child != INVALID_HANDLE_VALUE) {
                CloseHandle(child);
            }
            return false;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            fail(Fault::said("refusing to enter it", "it is no longer a plain directory"));
            CloseHandle(child);
            return false;
        }
        if (one_file_system && info.dwVolumeSerialNumber != volume) {
            CloseHandle(child);
            return false;
        }
        return enter(child);
    }

    void leave() {
        FindClose(levels.back().search);
        CloseHandle(levels.back().directory);
        levels.pop_back();
        if (!levels.empty()) {
            path.resize(levels.back().path_length);
            shown.resize(levels.back().shown_length);
        }
    }

    // Takes the next entry of the directory listed last.
    void step() {
        Level& level = levels.back();
        WIN32_FIND_DATAW entry{};
        if (!level.first_taken) {
            entry = level.first;
            level.first_taken = true;
        } else if (FindNextFileW(level.search, &entry) == 0) {
            leave();
            return;
        }
        const std::wstring_view name = static_cast<const wchar_t*>(entry.cFileName);
        const DWORD attributes = entry.dwFileAttributes;
        if (name == L"." || name == L"..") {
            return;
        }
        if (matches_parm_file_name(name)) {
            if (!tell_installation(level)) {
                while (!levels.empty()) {
                    leave();
                }
            }
            return;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return;
        }
        path += L'\\';
        path += name;
        join(shown, utf8(name));
        if (!enter_child()) {
            path.resize(levels.back().path_length);
            shown.resize(levels.back().shown_length);
        }
    }
};

}  // namespace

void walk_tree(ParmDirectory& root, std::string_view root_path, bool one_file_system,
               const WalkSink& sink) {
    BY_HANDLE_FILE_INFORMATION top{};
    GetFileInformationByHandle(root.handle, &top);
    Walker walker{sink, one_file_system, top.dwVolumeSerialNumber,
                  {},   root.path,       std::string(root_path)};
    HANDLE first = root.handle;
    root = {};
    if (walker.enter(first)) {
        while (!walker.levels.empty()) {
            walker.step();
        }
    }
}

}  // namespace parmconv
