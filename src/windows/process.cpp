// The process on Windows: the console's requests to stop (Ctrl-C, Ctrl-Break, its window closed,
// the user logging off, the system shutting down) held off for the run, as the stop signals are
// on POSIX systems, looked for at the steps where stopping leaves the old file as it was, and
// obeyed at the run's end. The system ends the process once the handler of a close, log-off or
// shutdown returns, and gives it a few seconds: the handler waits that long for the run's end.
// Handles are not numbered descriptors that a later open could take, and there is no SIGPIPE or
// SIGXFSZ: a closed or refused standard stream only makes the writes to it fail, and needs no
// guard.

#include "process.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <span>

#include "windows_file.hpp"

namespace parmconv {
namespace {

constexpr DWORD no_event = 0xFFFFFFFF;
constexpr DWORD control_c_exit = 0xC000013A;  // STATUS_CONTROL_C_EXIT, as Windows ends a run

// What the handler, which the system calls on a thread of its own, shares with the run.
struct ConsoleStop {
    std::atomic<DWORD> first_event{no_event};
    HANDLE run_over = nullptr;  // set when the run has dealt with the file and ends
};

ConsoleStop& console_stop() {
    static ConsoleStop stop;
    return stop;
}

BOOL WINAPI on_console_event(DWORD event) {
    ConsoleStop& stop = console_stop();
    DWORD none = no_event;
    stop.first_event.compare_exchange_strong(none, event);
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && stop.run_over != nullptr) {
        WaitForSingleObject(stop.run_over, 4000);
    }
    return TRUE;
}

const char* event_text(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
            return "its console was closed";
        case CTRL_LOGOFF_EVENT:
            return "the user logged off";
        default:
            return "the system shuts down";
    }
}

}  // namespace

Fault stop_requested() {
    const DWORD event = console_stop().first_event.load();
    return event == no_event ? Fault{} : Fault::said("stopped by the console", event_text(event));
}

Fault prepare_process() {
    ConsoleStop& stop = console_stop();
    stop.run_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop.run_over == nullptr || SetConsoleCtrlHandler(on_console_event, TRUE) == 0) {
        return windows::system_fault("cannot hold off Ctrl-C");
    }
    return {};
}

// A file the run holds is shared for reading alone: another program's open for writing fails at
// once rather than waits, so there is nothing to answer.
Fault answer_broken_leases() {
    return {};
}

int end_process(int status) {
    if (console_stop().first_event.load() == no_event) {
        return status;
    }
    std::fflush(stdout);
    SetEvent(console_stop().run_over);
    ExitProcess(control_c_exit);
}

bool write_text(std::FILE* stream, std::string_view text) {
    HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode) == 0) {
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    }
    std::fflush(stream);  // what went before, in its order
    const std::wstring characters = windows::wide(text);
    DWORD written = 0;
    return WriteConsoleW(handle, characters.data(), static_cast<DWORD>(characters.size()), &written,
                         nullptr) != 0 &&
           written == characters.size();
}

// A process may hold millions of handles; the C runtime's own limit does not bind the calls made.
std::size_t descriptor_limit() {
    return std::size_t{1} << 20U;
}

}  // namespace parmconv
