// Locking a tree on Windows: a named mutex of the root directory's identity, tried again every
// 50 ms while the run waits for it, so that a stop request is seen between tries; one whose name
// another user made first is no lock of this run's.

#include "tree_lock.hpp"

#include <windows.h>

#include <string>

#include "process.hpp"
#include "texts.hpp"
#include "windows_file.hpp"

namespace parmconv {

using windows::system_fault;

Fault tree_lock_place() {
    return {};
}

Fault require_not_held(const FileId& /*id*/) {
    return {};
}

Fault lock_tree(const ParmDirectory& directory, bool wait, TreeLock& lock) {
    FileId id;
    if (Fault fault = directory_id(directory, id)) {
        return fault;
    }
    // One name for the directory on the machine (every session's, where the process may make
    // one so; its own session's otherwise).
    const std::wstring name =
        L"parmconv-all." + std::to_wstring(id.device) + L"." + std::to_wstring(id.inode);
    // A name that another user made first is passed over: its maker could hold it for ever. Where
    // both are, the run goes on unlocked, and meets another run only at each file.
    DWORD error = ERROR_SUCCESS;
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        lock.mutex.reset(CreateMutexW(nullptr, FALSE, (space + name).c_str()));
        error = GetLastError();
        if (lock.mutex.valid() &&
            (error != ERROR_ALREADY_EXISTS || windows::made_by_this_user(lock.mutex.get()))) {
            break;
        }
        lock.mutex.reset();
    }
    if (!lock.mutex.valid()) {
        return error == ERROR_ALREADY_EXISTS ? Fault{} : system_fault(text::cannot_lock, error);
    }
    for (;;) {
        const DWORD waited = WaitForSingleObject(lock.mutex.get(), 0);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            return {};
        }
        if (waited != WAIT_TIMEOUT) {
            return system_fault(text::cannot_lock);
        }
        if (!wait || stop_requested()) {
            lock.mutex.reset();
            return Fault::said(held_by_another_run);
        }
        Sleep(50);
    }
}

}  // namespace parmconv
