// What the new file takes of the old one on Windows besides its content and security
// descriptor, as a rewrite in place would have kept it: the attributes a program may set
// (hidden, system, not indexed), its compression, its creation time and its alternate data
// streams (a download's zone, say). Its encryption is given as it is created (new_name.cpp).
// What cannot be kept fails the run.

#include <windows.h>
// after windows.h, whose types it uses
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "windows_file.hpp"

namespace parmconv::windows {
namespace {

// Whether the error says that the file system keeps no alternate data streams (FAT, exFAT; wine).
bool without_streams(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
           error == ERROR_NOT_SUPPORTED;
}

// The path of a stream of the file at the path: "PATH:NAME:$DATA"; false when it does not fit.
bool stream_path(std::wstring_view file, std::wstring_view stream, WidePath& out) {
    if (file.size() + stream.size() + 1 > out.size()) {
        return false;
    }
    std::copy(stream.begin(), stream.end(), std::copy(file.begin(), file.end(), out.begin()));
    out.at(file.size() + stream.size()) = L'\0';
    return true;
}

Fault stream_fault(std::wstring_view stream, DWORD error) {
    EntryName name{};
    narrow(stream, name);
    return system_fault("cannot keep its alternate data stream", error).about(name.data());
}

// Copies one stream of the old file to the new one, whole.
Fault copy_stream(const NativeParmFile& native, std::wstring_view new_path,
                  std::wstring_view stream, ParmWorkspace& space) {
    if (!stream_path(native.path.data(), stream, space.path) ||
        !stream_path(new_path, stream, space.aside)) {
        return stream_fault(stream, ERROR_FILENAME_EXCED_RANGE);
    }
    const Handle from(CreateFileW(space.path.data(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!from.valid()) {
        return stream_fault(stream, GetLastError());
    }
    Handle to(CreateFileW(space.aside.data(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD error = to.valid() ? 0 : GetLastError();
    const std::span<std::byte> buffer = std::as_writable_bytes(std::span(space.transfer));
    for (DWORD got = 0; error == 0;) {
        DWORD put = 0;
        if (ReadFile(from.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ==
            0) {
            error = GetLastError();
        } else if (got == 0) {
            break;
        } else if (WriteFile(to.get(), buffer.data(), got, &put, nullptr) == 0 || put != got) {
            error = put != got && GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
        }
    }
    if (error == 0 && FlushFileBuffers(to.get()) == 0) {
        error = GetLastError();
    }
    if (const DWORD closing = to.close(); error == 0) {
        error = closing;
    }
    return error == 0 ? Fault{} : stream_fault(stream, error);
}

}  // namespace

Fault carry_compression(const NativeParmFile& native, HANDLE to) {
    const bool compressed = (native.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
    BY_HANDLE_FILE_INFORMATION made{};
    if (GetFileInformationByHandle(to, &made) == 0) {
        return system_fault("cannot keep its compression");
    }
    // A new file in a compressed folder is made compressed: one that was not is not.
    if (compressed == ((made.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0)) {
        return {};
    }
    USHORT format = compressed ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    if (DeviceIoControl(to, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr, 0, &returned,
                        nullptr) == 0) {
        return system_fault("cannot keep its compression");
    }
    return {};
}

Fault carry_streams(const NativeParmFile& native, std::wstring_view new_path,
                    ParmWorkspace& space) {
    const std::span<std::byte> list = std::as_writable_bytes(std::span(space.rename));
    if (GetFileInformationByHandleEx(native.file.get(), FileStreamInfo, list.data(),
                                     static_cast<DWORD>(list.size())) == 0) {
        const DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF || without_streams(error)
                   ? Fault{}
                   : system_fault("cannot list its alternate data streams", error);
    }
    // The entries are of variable length, each with the offset of the next; the unnamed stream,
    // "::$DATA", is the file's content, written already.
    for (std::size_t at = 0;;) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        const auto* entry = reinterpret_cast<const FILE_STREAM_INFO*>(list.data() + at);
        const std::wstring_view name(static_cast<const wchar_t*>(entry->StreamName),
                                     entry->StreamNameLength / sizeof(wchar_t));
        if (name != L"::$DATA") {
            if (Fault fault = copy_stream(native, new_path, name, space)) {
                return fault;
            }
        }
        if (entry->NextEntryOffset == 0) {
            return {};
        }
        at += entry->NextEntryOffset;
    }
}

Fault check_encryption(const NativeParmFile& native, HANDLE to) {
    BY_HANDLE_FILE_INFORMATION info{};
    if ((native.attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0) {
        return {};
    }
    if (GetFileInformationByHandle(to, &info) == 0) {
        return system_fault("cannot keep its encryption");
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0
               ? Fault{}
               : system_fault("cannot keep its encryption", ERROR_ENCRYPTION_FAILED);
}

Fault carry_attributes(const NativeParmFile& native, HANDLE to) {
    // The time of writing is the new file's own, and so is the archive attribute, which
    // Windows sets on any write and incremental backups go by.
    constexpr DWORD settable =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};
    basic.CreationTime.QuadPart = static_cast<LONGLONG>(native.creation);
    basic.FileAttributes = (native.attributes & settable) | FILE_ATTRIBUTE_ARCHIVE;
    if (SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof(basic)) == 0) {
        return system_fault("cannot keep its attributes");
    }
    return {};
}

}  // namespace parmconv::windows
