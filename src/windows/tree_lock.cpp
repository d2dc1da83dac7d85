// Locking a tree on Windows: a named mutex of the root directory's identity, tried again every
// 50 ms while the run waits for it, so that a stop request is seen between tries. The mutexes
// are named in a private namespace bounded by the caller's default owner (the user, or for an
// elevated administrator the Administrators group), which only a process whose token holds that
// SID may make or open: no other user can take a lock's name first. Where the system has no
// private namespaces (wine), they are named among the machine's objects, open to their maker
// alone, and one whose name another user made first is no lock of this run's. A run's walk enters
// no directory that another run holds.

#include "tree_lock.hpp"

#include <windows.h>

#include <array>
#include <span>
#include <string>

#include "process.hpp"
#include "texts.hpp"
#include "windows_file.hpp"

namespace parmconv {
namespace {

using windows::Handle;
using windows::system_fault;

constexpr const wchar_t* namespace_name = L"parmconv-all";

// This user's private namespace for the locks, open for as long as the process runs; none where
// the system has no private namespaces.
class LockNamespace {
  public:
    LockNamespace() {
        HANDLE boundary = CreateBoundaryDescriptorW(namespace_name, 0);
        if (boundary == nullptr) {
            return;
        }
        if (windows::add_default_owner(boundary)) {
            space_ = CreatePrivateNamespaceW(nullptr, boundary, namespace_name);
            if (space_ == nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
                space_ = OpenPrivateNamespaceW(boundary, namespace_name);
            }
        }
        DeleteBoundaryDescriptor(boundary);
    }
    LockNamespace(const LockNamespace&) = delete;
    LockNamespace& operator=(const LockNamespace&) = delete;
    LockNamespace(LockNamespace&&) = delete;
    LockNamespace& operator=(LockNamespace&&) = delete;
    ~LockNamespace() {
        if (space_ != nullptr) {
            ClosePrivateNamespace(space_, 0);
        }
    }

    // The prefixes a lock's name may have, in the order they are tried.
    [[nodiscard]] std::span<const wchar_t* const> prefixes() const {
        static constexpr std::array<const wchar_t*, 1> private_space{L"parmconv-all\\"};
        // Every session's, where the process may make one so; its own session's otherwise.
        static constexpr std::array<const wchar_t*, 2> machine{L"Global\\", L"Local\\"};
        return space_ != nullptr ? std::span<const wchar_t* const>(private_space)
                                 : std::span<const wchar_t* const>(machine);
    }

  private:
    HANDLE space_ = nullptr;
};

const LockNamespace& lock_namespace() {
    static const LockNamespace space;
    return space;
}

std::wstring lock_name(const FileId& id) {
    return L"parmconv-all." + std::to_wstring(id.device) + L"." + std::to_wstring(id.inode_high) +
           L"." + std::to_wstring(id.inode);
}

}  // namespace

Fault tree_lock_place() {
    return {};
}

Fault require_not_held(const FileId& id) {
    const std::wstring name = lock_name(id);
    for (const wchar_t* prefix : lock_namespace().prefixes()) {
        const Handle mutex(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE,
                                      (prefix + name).c_str()));
        if (!mutex.valid() || !windows::made_by_this_user(mutex.get())) {
            continue;
        }
        const DWORD waited = WaitForSingleObject(mutex.get(), 0);
        if (waited == WAIT_TIMEOUT) {
            return Fault::said(held_by_another_run);
        }
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            ReleaseMutex(mutex.get());
        }
    }
    return {};
}

Fault lock_tree(const ParmDirectory& directory, bool wait, TreeLock& lock) {
    FileId id;
    if (Fault fault = directory_id(directory, id)) {
        return fault;
    }
    const std::wstring name = lock_name(id);
    // A name that another user made first is passed over: its maker could hold it for ever. Where
    // every one is, the run goes on unlocked, and meets another run only at each file.
    windows::OwnerOnly made{};
    if (!windows::owner_only(made, MUTEX_ALL_ACCESS)) {
        return system_fault(text::cannot_lock);
    }
    DWORD error = ERROR_SUCCESS;
    for (const wchar_t* prefix : lock_namespace().prefixes()) {
        lock.mutex.reset(CreateMutexW(&made.attributes, FALSE, (prefix + name).c_str()));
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
