// What the Windows implementation's files share.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "parm_file.hpp"
#include "texts.hpp"

namespace parmconv::windows {

// Why an entry is refused, where the system says only that access is denied.
inline constexpr const char* is_folder = "is a folder";
inline constexpr const char* is_read_only = "is read-only";

// The system's errors, with their text from FormatMessageW in the user's language.
const std::error_category& system_category();

// The reason the system gives for the call that just failed, or for the error given.
inline Fault system_fault(const char* what = nullptr, DWORD error = GetLastError()) {
    return Fault::system(what, std::error_code(static_cast<int>(error), system_category()));
}

// A 64-bit number that Windows hands out in two halves: a size, a file index, a time.
inline std::uint64_t joined(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32U) | low;
}

inline std::uint64_t joined(const FILETIME& time) {
    return joined(time.dwHighDateTime, time.dwLowDateTime);
}

using WidePath = std::array<wchar_t, windows_path_size>;

// Which file the handle is: its volume and its number there, from FileIdInfo (128 bits, which
// ReFS needs), or where the system gives none, from the 64-bit file index. False where neither
// can be had.
[[nodiscard]] bool identify(HANDLE file, FileId& id);

// Makes the step again for a moment while what refused it is to be waited out, as again tells
// by the system's error: at most eight tries, 50 ms apart. Whether it was made at last;
// GetLastError tells why not.
template <typename Step, typename Again>
bool for_a_moment(Step step, Again again) {
    for (int attempt = 1;; ++attempt) {
        if (step()) {
            return true;
        }
        if (attempt == 8 || !again(GetLastError())) {
            return false;
        }
        Sleep(50);
    }
}

// Whether the file open reads as the bytes given, whole: at most a Parm file's new layout.
[[nodiscard]] bool reads_as(HANDLE file, std::span<const std::byte> bytes);

// Whether the name still holds the file read, and the file is as it was read; and the console
// has not asked the run to stop.
[[nodiscard]] Fault check_unchanged(const NativeParmFile& native);

// Puts the file open as incoming, at the path given, at the Parm file's name, if the name still
// holds the file read, as read (placing step, place.cpp), keeping the backup first when asked:
// by its handle with POSIX semantics, or where there is none, by the older rename, which guards
// the old file by a second name. replaced tells whether the name holds it afterwards; the handle
// is closed if it does, and left open if not.
[[nodiscard]] Fault place_at_name(ParmFile& file, Handle& incoming, const WidePath& incoming_path,
                                  Replacement replacement, ParmWorkspace& space, bool& replaced);

// Removes the file open, which the handle was opened for, by that handle: the very file,
// whatever its name holds by now.
bool remove_by_handle(HANDLE file);

// Gives the Parm file read its backup beside it, its name + ".bak", as a second hard link: the
// very file, its streams, security and times. One that is there already is never overwritten.
[[nodiscard]] Fault keep_backup(ParmFile& file, ParmWorkspace& space);

// Removes the backup made, if the run did not replace the file after all.
void drop_backup(ParmFile& file);

// Creates a file at the path, never over one that is there, shared with no one, encrypted as the
// old one is (for every user the old one is), with the access its replacement of the old one
// needs (to set its owner and group only when they must be set).
Handle create_file_like(const NativeParmFile& native, bool set_owner, const wchar_t* path);

// Writes the parts to the file made, whole, flushes it, and gives it the old file's compression,
// security, streams and attributes, refusing where its encryption is not kept.
[[nodiscard]] Fault fill_file(HANDLE file, const NativeParmFile& native,
                              const NewLayoutParts& parts, std::wstring_view path,
                              ParmWorkspace& space);

// Whether the volume of the file open keeps hard links, as it says.
[[nodiscard]] bool volume_has_hard_links(HANDLE file);

// Where the volume keeps no hard links: the backup as a copy at the path, made as a new file is,
// with the old file's bytes and its time of writing; and whether the file at the path is such a
// copy of the old file, which a stopped run made (of one link, the file's owners, its bytes).
[[nodiscard]] Fault copy_backup(ParmFile& file, const WidePath& path, ParmWorkspace& space);
[[nodiscard]] bool is_copy_of_old_file(const NativeParmFile& native, const wchar_t* path);

// Creates the new file ".NAME.XXXXXX" beside the old one, not shared with anyone until it is
// complete, encrypted if the old one is (for every user the old one is), with the access its
// replacement of the old one needs (to set its owner and group only when they must be set);
// temp_name is its name alone.
Handle create_new_file(const NativeParmFile& native, bool set_owner, WidePath& temp,
                       std::wstring_view& temp_name);

// Gives the old file a second name, ".NAME.XXXXXX" beside it, a hard link: false where the file
// system has none.
bool make_aside_link(const NativeParmFile& native, WidePath& aside, std::wstring_view& name);

// Whether a new file of this process's would have another owner or group than the file's, which
// must then be set, or the file has an integrity label, which is set with the same right (or
// whether it cannot tell).
[[nodiscard]] bool owner_must_be_set(HANDLE file);

// Gives the new file the old one's access control list, as it inherits or is protected from its
// directory's, its integrity label, and its owner and group, with the privileges to set them
// enabled where the process holds them; an owner or group that cannot be made the same fails.
[[nodiscard]] Fault carry_security(HANDLE from, HANDLE to);

// Whether two files have the same owner and group.
[[nodiscard]] bool same_owners_of(HANDLE a, HANDLE b);

// Adds the SID that this process gives what it makes as owner to a boundary descriptor: false
// where it cannot.
[[nodiscard]] bool add_default_owner(HANDLE& boundary);

// The owner and group that a new file or object of this process is given, as its token says:
// false where it cannot tell.
struct TokenOwners {
    std::array<std::uint64_t, 16> owner;  // TOKEN_OWNER, with its SID after it, aligned
    std::array<std::uint64_t, 16> group;  // TOKEN_PRIMARY_GROUP, likewise
};
[[nodiscard]] bool token_owners(TokenOwners& owners);

// Security attributes that give a named object this process's default owner, and access to that
// owner alone, so that its owner is known even where the system gives a new object none.
struct OwnerOnly {
    TokenOwners token;
    std::array<std::uint64_t, 16> acl;  // an ACL of one entry
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
};

// Fills the attributes: false where the token or the system refuses.
[[nodiscard]] bool owner_only(OwnerOnly& made, DWORD access);

// Whether a named object's owner is the one this process gives what it makes: not one that
// another user made first under the same name.
[[nodiscard]] bool made_by_this_user(HANDLE object);

// The new file's compression, before anything is written to it: the old one's, whatever its
// folder's.
[[nodiscard]] Fault carry_compression(const NativeParmFile& native, HANDLE to);

// Copies the old file's alternate data streams to the new file, named by its path.
[[nodiscard]] Fault carry_streams(const NativeParmFile& native, std::wstring_view new_path,
                                  ParmWorkspace& space);

// Fails if the old file is encrypted and the new one is not.
[[nodiscard]] Fault check_encryption(const NativeParmFile& native, HANDLE to);

// Gives the new file the old one's settable attributes and creation time.
[[nodiscard]] Fault carry_attributes(const NativeParmFile& native, HANDLE to);

// A wide text as UTF-8, and back.
std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);

// A wide text in UTF-8, cut to fit (a character that does not fit whole is left out), and
// NUL-ended.
void narrow(std::wstring_view text, std::span<char> out);

// Notes a file beside the Parm file that the run leaves, and why.
inline void left_behind(ParmFile& file, LeftBehind::Kind kind, std::wstring_view name,
                        DWORD error = 0) {
    file.left_behind.kind = kind;
    narrow(name, file.left_behind.name);
    file.left_behind.code = std::error_code(static_cast<int>(error), system_category());
}

}  // namespace parmconv::windows
