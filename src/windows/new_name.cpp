// Names for the Parm file's neighbours on Windows, ".NAME.XXXXXX" with the X's random, so that
// no other program can foresee them: the new file, and the old file's second name while the new
// one takes its place.

#include <windows.h>
// after windows.h, whose types they use
#include <bcrypt.h>
#include <winefs.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "new_name.hpp"
#include "windows_file.hpp"

namespace parmconv::windows {
namespace {

// Lays out ".NAME.XXXXXX" beside the file in path, for a new name of the directory's; suffix is
// where the X's are. False when it would not fit.
bool name_beside(const NativeParmFile& native, WidePath& path, std::wstring_view& name,
                 std::span<wchar_t>& suffix) {
    const std::wstring_view file_path(native.path.data());
    const std::wstring_view directory = file_path.substr(0, native.name_offset);
    const std::wstring_view file_name = file_path.substr(native.name_offset).substr(0, 240);
    if (directory.size() + file_name.size() + 9 >= path.size()) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // ".NAME." after the directory, then the six random characters and the NUL.
    std::copy(directory.begin(), directory.end(), path.begin());
    const std::span<wchar_t> rest = std::span(path).subspan(directory.size());
    rest[0] = L'.';
    std::copy(file_name.begin(), file_name.end(), rest.begin() + 1);
    rest[file_name.size() + 1] = L'.';
    suffix = rest.subspan(file_name.size() + 2, 6);
    rest[file_name.size() + 8] = L'\0';
    name = {rest.data(), file_name.size() + 8};
    return true;
}

// Makes a name in the directory that no other program can foresee, ".NAME.XXXXXX" with the X's
// random, by the step given, which creates it exclusively.
template <typename Make>
bool make_unforeseen(const NativeParmFile& native, WidePath& path, std::wstring_view& name,
                     Make make) {
    std::span<wchar_t> suffix;
    if (!name_beside(native, path, name, suffix)) {
        return false;
    }
    return make_unforeseen_name(
        suffix,
        [](std::span<unsigned char> bytes, int /*attempt*/) {
            if (BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(),
                                               static_cast<ULONG>(bytes.size()),
                                               BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
                return true;
            }
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        },
        [&] {
            if (make(path.data())) {
                return Try::made;
            }
            const DWORD error = GetLastError();
            return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Try::taken
                                                                               : Try::failed;
        });  // with ERROR_FILE_EXISTS after the last try
}

}  // namespace

Handle create_file_like(const NativeParmFile& native, bool set_owner, const wchar_t* path) {
    const DWORD access =
        GENERIC_READ | GENERIC_WRITE | WRITE_DAC | DELETE | (set_owner ? WRITE_OWNER : 0);
    if ((native.attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0) {
        return Handle(
            CreateFileW(path, access, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    // An encrypted file's is made with the old one's encryption, every user who may decrypt it
    // with it, then opened alone; should that open fail, it is removed.
    const DWORD error = DuplicateEncryptionInfoFile(native.path.data(), path, CREATE_NEW,
                                                    FILE_ATTRIBUTE_ENCRYPTED, nullptr);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return {};
    }
    Handle created(CreateFileW(path, access, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!created.valid()) {
        const DWORD opening = GetLastError();
        DeleteFileW(path);
        SetLastError(opening == ERROR_FILE_EXISTS ? ERROR_ACCESS_DENIED : opening);
    }
    return created;
}

Handle create_new_file(const NativeParmFile& native, bool set_owner, WidePath& temp,
                       std::wstring_view& temp_name) {
    Handle created;
    make_unforeseen(native, temp, temp_name, [&](const wchar_t* path) {
        created = create_file_like(native, set_owner, path);
        return created.valid();
    });
    return created;
}

bool make_aside_link(const NativeParmFile& native, WidePath& aside, std::wstring_view& name) {
    return make_unforeseen(native, aside, name, [&](const wchar_t* path) {
        return CreateHardLinkW(path, native.path.data(), nullptr) != 0;
    });
}

}  // namespace parmconv::windows
