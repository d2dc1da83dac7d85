// The texts that a user reads and that more than one file says: each written once, here. A text
// that only one file says is written beside its one use.
#pragma once

namespace parmconv::text {

inline constexpr const char* changed_during_run = "changed during the run";
inline constexpr const char* in_use = "in use by another program";
inline constexpr const char* not_regular = "not a regular file";

// The backup beside the file.
inline constexpr const char* refusing_backup = "refusing its backup";
inline constexpr const char* cannot_open_backup = "cannot open its backup";
inline constexpr const char* other_links = "it has other links";
inline constexpr const char* other_owners = "not of the file's owner and group";
inline constexpr const char* cannot_put_back = "cannot put its backup back";

// The replacement.
inline constexpr const char* cannot_create = "cannot create the new file";
inline constexpr const char* cannot_rename = "cannot rename the new file over it";
inline constexpr const char* cannot_keep_owners = "cannot keep its owner and group";

// The walk of a tree, and its locks.
inline constexpr const char* cannot_search = "cannot search it";
inline constexpr const char* cannot_list = "cannot list it";
inline constexpr const char* cannot_lock = "cannot lock it";

}  // namespace parmconv::text
