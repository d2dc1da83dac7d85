// Walking a tree on Windows: each directory opened by its parent's path while the parent is held
// open without delete sharing (so that no one can rename it meanwhile), with
// FILE_FLAG_OPEN_REPARSE_POINT, and entered only if the handle is a plain directory: a symbolic
// link, a junction or any other reparse point is never followed. Paths are in the \\?\ form, so
// that no depth is too long for them.

#include "tree_walk.hpp"

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, windows::joined(info.nFileIndexHigh, info.nFileIndexLow)};
}

// A directory being listed: its handle and its search, which it owns, its identity and the
// lengths of its paths.
class Listing {
  public:
    Listing(Handle directory, Search search, const WIN32_FIND_DATAW& first, FileId id,
            std::size_t path_length, std::size_t shown_length)
        : directory_(std::move(directory)),
          search_(std::move(search)),
          first_(first),
          id_(id),
          path_length_(path_length),
          shown_length_(shown_length) {}
    Listing(Listing&& other) noexcept
        : directory_(std::move(other.directory_)),
          search_(std::move(other.search_)),
          first_(other.first_),
          id_(other.id_),
          first_taken_(other.first_taken_),
          path_length_(other.path_length_),
          shown_length_(other.shown_length_),
          told_(other.told_) {}
    Listing& operator=(Listing&&) = delete;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() = default;

    // The next entry, the one the search began with first; false at the end, or on a failure
    // (which GetLastError then tells).
    bool next(WIN32_FIND_DATAW& entry) {
        if (!std::exchange(first_taken_, true)) {
            entry = first_;
            return true;
        }
        return FindNextFileW(search_.get(), &entry) != 0;
    }
    [[nodiscard]] FileId id() const { return id_; }
    [[nodiscard]] std::size_t path_length() const { return path_length_; }
    [[nodiscard]] std::size_t shown_length() const { return shown_length_; }
    // Whether it has been told as an installation already; tells it from now on.
    bool tell() { return std::exchange(told_, true); }

  private:
    Handle directory_;
    Search search_;
    WIN32_FIND_DATAW first_;
    FileId id_;
    bool first_taken_ = false;
    std::size_t path_length_;   // of its \\?\ path
    std::size_t shown_length_;  // of the path shown
    bool told_ = false;
};

void join(std::string& shown, std::string_view name) {
    if (shown.empty() || (shown.back() != '\\' && shown.back() != '/')) {
        shown += '\\';
    }
    shown += name;
}

}  // namespace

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

// The walk's state: the directories being listed, from the root down, the current paths, the
// directories walked in this run, and what the last step found.
struct TreeWalk::Walker {
    explicit Walker(WalkedDirectories& shared) : directories(shared) {}

    WalkedDirectories& directories;
    bool one_file_system = false;
    DWORD volume = 0;  // the root's
    std::vector<Listing> levels;
    std::wstring path;
    std::string shown;
    WalkStep found;

    void not_searched(const Fault& why) {
        found = {WalkStep::Kind::not_searched, shown, {}, {}, why};
    }

    void not_entered(const char* why) {
        found = {WalkStep::Kind::not_entered, shown, {}, {}, Fault::said(why)};
    }

    // Starts listing a directory held open, known to be new to the run.
    void enter(Handle directory, FileId id, std::size_t path_length, std::size_t shown_length) {
        const std::wstring pattern = path + L"\\*";
        WIN32_FIND_DATAW first{};
        Search search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &first,
                                       FindExSearchNameMatch, nullptr, 0));
        if (!search.valid()) {
            not_searched(system_fault("cannot search it"));
            return;
        }
        directories.walked.insert(id);
        levels.emplace_back(std::move(directory), std::move(search), first, id, path_length,
                            shown_length);
    }

    // Tells the directory being listed as an installation, once, with a handle of its own.
    void tell_installation(Listing& level) {
        if (level.tell()) {
            return;
        }
        Handle again = open_directory(path, FILE_FLAG_OPEN_REPARSE_POINT);
        if (!again.valid()) {
            not_searched(system_fault("cannot search it"));
            return;
        }
        found = {WalkStep::Kind::installation, shown, {std::move(again), path}, level.id(), {}};
    }

    // Whether the directory is one on the way down to it (a mount point of one, say).
    [[nodiscard]] bool on_the_way(FileId id) const {
        return std::any_of(levels.begin(), levels.end(),
                           [id](const Listing& level) { return level.id() == id; });
    }

    // Enters a subdirectory if the handle opened on it, not following it, is a plain directory
    // new to the run; one that vanished since the listing is passed over.
    void enter_child(std::size_t path_length, std::size_t shown_length) {
        Handle child = open_directory(path, FILE_FLAG_OPEN_REPARSE_POINT);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!child.valid() &&
            (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
            return;
        }
        if (!child.valid() || GetFileInformationByHandle(child.get(), &info) == 0) {
            not_searched(system_fault("cannot search it"));
        } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            not_searched(Fault::said("refusing to enter it", "it is no longer a plain directory"));
        } else if (on_the_way(id_of(info))) {
            not_entered("it is a directory the walk is already in");
        } else if (!directories.walked.contains(id_of(info)) &&
                   (!one_file_system || info.dwVolumeSerialNumber == volume)) {
            enter(std::move(child), id_of(info), path_length, shown_length);
        }
    }

    void leave() {
        path.resize(levels.back().path_length());
        shown.resize(levels.back().shown_length());
        levels.pop_back();
    }

    // Takes the next entry of the directory listed last.
    void step() {
        Listing& level = levels.back();
        WIN32_FIND_DATAW entry{};
        if (!level.next(entry)) {
            if (GetLastError() != ERROR_NO_MORE_FILES) {  // a listing cut short is no end
                not_searched(system_fault("cannot list it"));
            }
            leave();
            return;
        }
        const std::wstring_view name = static_cast<const wchar_t*>(entry.cFileName);
        const DWORD attributes = entry.dwFileAttributes;
        if (name == L"." || name == L"..") {
            return;
        }
        if (matches_parm_file_name(name)) {
            tell_installation(level);
            return;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return;
        }
        const std::size_t path_length = path.size();
        const std::size_t shown_length = shown.size();
        const std::size_t depth = levels.size();
        path += L'\\';
        path += name;
        join(shown, utf8(name));
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            not_entered("it is a reparse point (a link, a junction or a mount point)");
        } else {
            enter_child(path_length, shown_length);
        }
        if (levels.size() == depth) {  // not entered: what follows is the parent's
            path.resize(path_length);
            shown.resize(shown_length);
        }
    }
};

TreeWalk::TreeWalk(ParmDirectory root, std::string root_path, bool one_file_system,
                   WalkedDirectories& directories)
    : walker_(std::make_unique<Walker>(directories)) {
    Walker& walker = *walker_;
    walker.one_file_system = one_file_system;
    walker.path = root.path;
    walker.shown = std::move(root_path);
    BY_HANDLE_FILE_INFORMATION top{};
    if (GetFileInformationByHandle(root.handle.get(), &top) == 0) {
        walker.not_searched(system_fault("cannot search it"));
        return;
    }
    walker.volume = top.dwVolumeSerialNumber;
    if (!directories.walked.contains(id_of(top))) {  // a root given twice, or below another
        walker.enter(std::move(root.handle), id_of(top), walker.path.size(), walker.shown.size());
    }
}

TreeWalk::TreeWalk(TreeWalk&& other) noexcept = default;
TreeWalk& TreeWalk::operator=(TreeWalk&& other) noexcept = default;
TreeWalk::~TreeWalk() = default;

WalkStep TreeWalk::next() {
    Walker& walker = *walker_;
    while (walker.found.kind == WalkStep::Kind::end && !walker.levels.empty()) {
        walker.step();
    }
    return std::exchange(walker.found, {});
}

}  // namespace parmconv
