// What the Parm file's handling holds of the file on Windows: the handle of the file read, open
// and shared for reading only from the first look to the move that replaces it, where the file
// itself lives, and what it was when read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "file_id.hpp"
#include "parm_layout.hpp"

namespace parmconv {

// The longest path the wide-character calls take, in the \\?\ form.
inline constexpr std::size_t windows_path_size = 32768;

// Whether a backslash separates the names of a path, and so is never part of one.
inline constexpr bool backslash_separates = true;

namespace windows {

// A handle with one owner, who closes it when they end: handing it on is a move, so that a
// handle is never closed twice nor left open. It closes with CloseHandle (in handle.cpp, so that
// this header needs nothing of windows.h); none is held as nullptr, never as
// INVALID_HANDLE_VALUE.
class Handle {
  public:
    Handle() = default;
    explicit Handle(void* handle) { reset(handle); }
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] void* get() const { return handle_; }
    [[nodiscard]] bool valid() const { return handle_ != nullptr; }
    [[nodiscard]] void* release() {
        void* handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    // Closes the handle held, if any, and holds the one given (none for INVALID_HANDLE_VALUE).
    void reset(void* handle = nullptr);
    // Closes the handle held, if any, and gives the system's error code if that failed, or 0,
    // for a handle whose closing completes a write.
    [[nodiscard]] unsigned long close();

  private:
    void* handle_ = nullptr;
};

// A directory search's handle, as FindFirstFileExW gives it, with one owner, who ends the search
// (FindClose) when they end; none is held as nullptr.
class Search {
  public:
    Search() = default;
    explicit Search(void* search);
    Search(Search&& other) noexcept : search_(std::exchange(other.search_, nullptr)) {}
    Search& operator=(Search&& other) noexcept;
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search();

    [[nodiscard]] void* get() const { return search_; }
    [[nodiscard]] bool valid() const { return search_ != nullptr; }

  private:
    void* search_ = nullptr;
};

}  // namespace windows

// A directory to look for the Parm file in: the current directory (no path), or one that a walk
// of a tree holds open, without sharing its deletion, so that it cannot be renamed or removed
// while it is worked in, by its path.
struct ParmDirectory {
    windows::Handle handle;  // none for the current directory
    std::wstring path;       // in the \\?\ form, without a final backslash
    // What a walk's listing showed of the Parm file, so that the file's handling need not list
    // the directory again: that its exact name is there, and its reparse tag if it is a reparse
    // point, and a new file that an earlier run left beside it.
    bool listed_exact = false;
    unsigned long listed_reparse_tag = 0;
    std::array<char, 256> listed_new_file{};
};

// The room a run needs: to name an entry of its directory by path, the old file's second name
// during a replacement (or a stream's name), the list of its streams or the request of a rename
// by handle, and the bytes of a stream on their way.
struct ParmWorkspace {
    std::array<wchar_t, windows_path_size> path;
    std::array<wchar_t, windows_path_size> aside;
    std::array<std::uint64_t, windows_path_size / 4 + 8> rename;  // FILE_RENAME_INFO, aligned
    std::array<std::uint64_t, 512> transfer;
};

// The journal of a run of parmconv-all, open for appending.
struct Journal {
    [[nodiscard]] bool valid() const { return file.valid(); }
    windows::Handle file;
};

// A tree taken by this run of parmconv-all: a named mutex of its directory's identity.
struct TreeLock {
    windows::Handle mutex;
};

struct NativeParmFile {
    windows::Handle file;                           // the file, open for update
    std::array<wchar_t, windows_path_size> path{};  // the file itself, links followed
    std::size_t name_offset = 0;                    // where its name starts in path
    FileId id;                                      // which file it is
    std::uint64_t size = 0;
    std::uint64_t last_write = 0;
    std::uint64_t creation = 0;
    std::uint32_t attributes = 0;
    FileHead head{};                       // its first bytes, as read
    std::uint32_t listed_reparse_tag = 0;  // its directory's listing shows it as a reparse point
    FileId kept_backup;                    // converting: the backup made or taken, a link or a copy
    windows::Handle new_file;  // converting: the new file beside it, until it has the name
    std::array<wchar_t, windows_path_size> new_path{};
    windows::Handle backup;  // restoring: the backup, open for its rename
    FileId backup_id;
    std::uint64_t backup_size = 0;
    std::uint64_t backup_last_write = 0;
};

}  // namespace parmconv
