// The journal of a run of parmconv-all: a file its caller names, to which the run appends each
// line of its report as the line's installation ends, so that whoever comes after a run that was
// stopped (or whose reader went away) knows what it did. Each platform has its own file
// (src/posix/journal.cpp, src/windows/journal.cpp), which the build chooses.
#pragma once

#include <string_view>

#include "parm_file.hpp"

namespace parmconv {

// Opens the journal for appending, making it where it is missing, readable and writable by the
// running user alone. Refused: a link, which is never followed; anything but a regular file; a
// file with another name (a hard link) or, on POSIX systems, of another owner or that others may
// write; one that another run is appending to. Whatever it held stays, and each line goes after
// it; while the journal is open, no other run may append to it.
[[nodiscard]] Fault open_journal(const char* path, Journal& journal);

// Appends a line, its end included, in one write where the system allows.
[[nodiscard]] Fault append_to_journal(const Journal& journal, std::string_view line);

}  // namespace parmconv
