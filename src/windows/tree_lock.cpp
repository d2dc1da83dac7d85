// Locking a tree on Windows: a named mutex of the root directory's identity, tried again every
// 50 ms while the run waits for it, so that a stop request is seen between tries.

#include "tree_lock.hpp"

#include <windows.h>

#include <string>

#include "process.hpp"
#include "windows_file.hpp"

namespace parmconv {

using windows::system_fault;

Fault lock_tree(const ParmDirectory& directory, bool wait, TreeLock& lock) {
    FileId id;
    if (Fault fault = directory_id(directory, id)) {
        return fault;
    }
    // One name for the directory on the machine (every session's, where the process may make
    // one so; its own session's otherwise).
    const std::wstring name =
        L"parmconv-all." + std::to_wstring(id.device) + L"." + std::to_wstring(id.inode);
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        lock.mutex.reset(CreateMutexW(nullptr, FALSE, (space + name).c_str()));
        if (lock.mutex.valid()) {
            break;
        }
    }
    if (!lock.mutex.valid()) {
        return system_fault("cannot lock it");
    }
    for (;;) {
        const DWORD waited = WaitForSingleObject(lock.mutex.get(), 0);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            return {};
        }
        if (waited != WAIT_TIMEOUT) {
            return system_fault("cannot lock it");
        }
        if (!wait || stop_pending()) {
            lock.mutex.reset();
            return Fault::said(held_by_another_run);
        }
        Sleep(50);
    }
}

}  // namespace parmconv
