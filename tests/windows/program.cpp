/*
 * Runs a program as a child process for the tests, gathering what it prints and its exit status. A
 * launch makes a pipe for each stream that is to be captured, and a thread per pipe appends what
 * arrives to text shared under a mutex. That text can be watched while the child still runs.
 * Ending a run waits for the process first and joins the readers next, so the collected text is
 * complete when it is copied out. Ending also closes the process handle, so it is done once for
 * each start.
 */
#include "program.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test {

namespace {

// Applies to each wait separately: waiting for output and then finishing can take 20 seconds.
constexpr DWORD time_limit_ms = 10000;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed: " + std::to_string(GetLastError()));
}

// A command line from its arguments, quoted as the C runtime of the program will split it.
std::wstring command_line(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (const std::wstring& arg : argv) {
        if (!line.empty()) {
            line += L' ';
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (const wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
            } else {
                // Backslashes are special just before a quote: one backslash and a quote become
                // three backslashes and a quote, while C:\a keeps its single one.
                line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
                backslashes = 0;
            }
            if (c != L'\\') {
                line += c;
            }
        }
        line.append(2 * backslashes, L'\\');
        line += L'"';
    }
    return line;
}

}  // namespace

// The read ends of the captured streams, each read to its end by a thread of its own.
struct Running::Pipes {
    std::mutex mutex;
    std::condition_variable grown;
    std::string out;
    std::string err;
    int open = 0;
    std::vector<std::thread> readers;

    void read(HANDLE pipe, std::string Pipes::*sink) {
        std::array<char, 4096> buffer{};
        DWORD got = 0;
        // ReadFile fails once the last write end is closed, which is how a capture normally ends.
        while (ReadFile(pipe, buffer.data(), buffer.size(), &got, nullptr) != 0 && got > 0) {
            const std::lock_guard lock(mutex);
            (this->*sink).append(buffer.data(), got);
            grown.notify_all();
        }
        CloseHandle(pipe);
        const std::lock_guard lock(mutex);
        --open;
        grown.notify_all();
    }

    Pipes() = default;
    // The reader threads hold this object's address, so it must stay where it is.
    Pipes(const Pipes&) = delete;
    Pipes& operator=(const Pipes&) = delete;
    Pipes(Pipes&&) = delete;
    Pipes& operator=(Pipes&&) = delete;
    ~Pipes() {
        for (std::thread& reader : readers) {
            reader.join();
        }
    }
};

Running start(const Launch& launch) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                            OPEN_EXISTING, 0, nullptr);
    std::array<HANDLE, 2> reads{};
    std::array<HANDLE, 2> writes{};
    const std::array<Stream, 2> streams{launch.out, launch.err};
    for (std::size_t k = 0; k < 2; ++k) {
        if (streams.at(k) == Stream::closed) {
            continue;
        }
        if (CreatePipe(&reads.at(k), &writes.at(k), &inherited, 0) == 0) {
            fail("CreatePipe");
        }
        // The child needs just the write end, so the read end is kept from being inherited.
        SetHandleInformation(reads.at(k), HANDLE_FLAG_INHERIT, 0);
        // With its sole read end gone before the child starts, the child's writes to this pipe
        // fail.
        if (streams.at(k) == Stream::broken_pipe) {
            CloseHandle(reads.at(k));
            reads.at(k) = nullptr;
        }
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = writes[0];
    startup.hStdError = writes[1];
    std::wstring line = command_line(launch.argv);
    PROCESS_INFORMATION process{};
    // Wine, the test bench, now and then fails to start a process on a loaded machine with
    // ERROR_INTERNAL_ERROR, which Windows does not: a few more tries, then the failure.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 launch.directory.c_str(), &startup, &process) != 0;
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) {
            break;
        }
        if (!started) {
            Sleep(50);
        }
    }
    if (!started) {
        fail("CreateProcessW");
    }
    CloseHandle(process.hThread);
    CloseHandle(in);
    Running running;
    running.process = process.hProcess;
    running.pipes = std::make_shared<Running::Pipes>();
    for (std::size_t k = 0; k < 2; ++k) {
        // A write end left open here would keep the reader from seeing the end, and finish would
        // wait forever in join.
        if (writes.at(k) != nullptr) {
            CloseHandle(writes.at(k));
        }
        if (reads.at(k) != nullptr) {
            ++running.pipes->open;
            running.pipes->readers.emplace_back(
                &Running::Pipes::read, running.pipes.get(), reads.at(k),
                k == 0 ? &Running::Pipes::out : &Running::Pipes::err);
        }
    }
    return running;
}

bool wait_for_output(Running& running, std::string_view text) {
    std::unique_lock lock(running.pipes->mutex);
    // The wait also ends when no stream is left open, so the text is searched again to tell
    // success from an early end.
    return running.pipes->grown.wait_for(lock, std::chrono::milliseconds(time_limit_ms), [&] {
        return running.pipes->out.find(text) != std::string::npos || running.pipes->open == 0;
    }) && running.pipes->out.find(text) != std::string::npos;
}

Outcome finish(Running& running) {
    Outcome outcome;
    if (WaitForSingleObject(running.process, time_limit_ms) == WAIT_TIMEOUT) {
        outcome.timed_out = true;
        TerminateProcess(running.process, 255);
        // TerminateProcess returns before the process is gone; the exit status is read after this
        // wait.
        WaitForSingleObject(running.process, INFINITE);
    }
    GetExitCodeProcess(running.process, &outcome.status);
    CloseHandle(running.process);
    running.process = nullptr;
    for (std::thread& reader : running.pipes->readers) {
        reader.join();
    }
    // Leaves the destructor nothing to join, since joining a thread twice throws.
    running.pipes->readers.clear();
    outcome.out = running.pipes->out;
    outcome.err = running.pipes->err;
    return outcome;
}

void stop(Running& running) {
    TerminateProcess(running.process, 255);
    finish(running);
}

Outcome run(const Launch& launch) {
    Running running = start(launch);
    return finish(running);
}

std::filesystem::path test_directory() {
    std::array<wchar_t, MAX_PATH * 4> path{};
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), path.size());
    return std::filesystem::path(std::wstring(path.data(), length)).parent_path();
}

}  // namespace test
