// The one place a handle or a search of the program's is closed.
#include <windows.h>

#include <utility>

#include "native_parm_file.hpp"

namespace parmconv::windows {

void Handle::reset(void* handle) {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
    }
    // CreateFileW reports failure as INVALID_HANDLE_VALUE; kept as null, it is never passed to
    // CloseHandle.
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Unlike reset, reports a failed close: its error code, or 0 on success or when no handle was
// held.
unsigned long Handle::close() {
    void* handle = release();
    return handle == nullptr || CloseHandle(handle) != 0 ? 0 : GetLastError();
}

Search::Search(void* search) : search_(search == INVALID_HANDLE_VALUE ? nullptr : search) {}

Search& Search::operator=(Search&& other) noexcept {
    // Moved onto itself, it would otherwise close the search and keep the closed handle.
    if (this != &other) {
        if (search_ != nullptr) {
            FindClose(search_);
        }
        search_ = std::exchange(other.search_, nullptr);
    }
    return *this;
}

Search::~Search() {
    if (search_ != nullptr) {
        FindClose(search_);
    }
}

}  // namespace parmconv::windows
