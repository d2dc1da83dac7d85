#include "journal.hpp"

#include <windows.h>

#include <algorithm>

#include "windows_file.hpp"

namespace parmconv {

Fault open_journal(const char* path, Journal& journal) {
    // A new journal is the running user's alone; one there keeps its own security. A reparse
    // point (a link, a junction) is opened as itself, and refused. Shared for reading only: no
    // other run may append to it while this one does.
    windows::OwnerOnly made{};
    if (!windows::owner_only(made, FILE_ALL_ACCESS)) {
        return windows::system_fault();
    }
    windows::Handle file(CreateFileW(windows::wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ, &made.attributes, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || GetFileInformationByHandle(file.get(), &info) == 0) {
        return windows::system_fault();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Fault::said(nullptr, "a link (a reparse point), never followed");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(file.get()) != FILE_TYPE_DISK) {
        return Fault::said(nullptr, "not a regular file");
    }
    if (info.nNumberOfLinks != 1) {
        return Fault::said(nullptr, "a file with other names (hard links)");
    }
    journal.file = std::move(file);
    return {};
}

Fault append_to_journal(const Journal& journal, std::string_view line) {
    while (!line.empty()) {
        const auto size = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1U << 20U));
        DWORD written = 0;
        if (WriteFile(journal.file.get(), line.data(), size, &written, nullptr) == 0) {
            return windows::system_fault();
        }
        if (written == 0) {  // no progress, and no reason given: never tried for ever
            return windows::system_fault(nullptr, ERROR_WRITE_FAULT);
        }
        line.remove_prefix(written);
    }
    return {};
}

}  // namespace parmconv
