// What each program of the family asks of its process, apart from the Parm file: standard
// streams that are safe to have, the requests to stop held off while a file is worked on, and
// the command line's arguments. Each platform has its own file (src/posix/process.cpp,
// src/windows/process.cpp), which the build chooses.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"

namespace parmconv {

// Readies the process for a run. The standard streams: a closed one is occupied by a descriptor
// on which every read and write fails, so that no file opened later takes its number and
// receives a message; a write to a gone reader, or past the file-size limit, fails rather than
// kills. The requests to stop (SIGTERM, SIGHUP and SIGINT; on Windows, Ctrl-C, Ctrl-Break and a
// closed console) are held off, so that none cuts a run between two steps: the replacement looks
// for them before it starts and before the new file takes the name, and fails if one came.
[[nodiscard]] Fault prepare_process();

// A request to stop that came during the run (a signal; on Windows, the console's), held off
// until the run ends, as a fault that says which; none if none came.
[[nodiscard]] Fault stop_requested();

// Where the run holds files for a while (a batch of installations), lets go at once of a lease
// that another program breaks by opening a file for writing, so that no program waits on the
// run: the run then finds that file changed, and leaves it as it is.
[[nodiscard]] Fault answer_broken_leases();

// Ends the program with the status, or, if a request to stop came, as that request ends a
// program (by the signal; on Windows with STATUS_CONTROL_C_EXIT), standard output flushed first.
[[nodiscard]] int end_process(int status);

// Writes a UTF-8 text to standard output or standard error: to a console on Windows as wide
// characters, so that every name shows as it is whatever the console's code page; elsewhere as
// the bytes it is. False when the stream refused it.
bool write_text(std::FILE* stream, std::string_view text);

// Raises the limit on the descriptors open at once to the most the process may have, and gives
// it (very large where there is none to speak of).
[[nodiscard]] std::size_t descriptor_limit();

// The program's arguments, its name first: as they are on POSIX systems, and as UTF-8 on
// Windows (from the wide command line, as the narrow one is in the system's code page).
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace parmconv
