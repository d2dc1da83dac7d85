/*
 * Starts a program with its standard streams wired as asked, gathers its output under a deadline
 * and reports how it ended. start forks and returns a Running, which carries the pid, the read
 * ends, the deadline and the outcome so far. wait_for_output and finish both draw output through
 * collect, which updates that same Running, so text read while waiting is still in the final
 * outcome. finish has to follow start, since it is what reaps the child and closes the read ends;
 * run does both.
 */
#include "program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace test {
namespace {

constexpr auto time_limit = std::chrono::seconds(10);

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

std::array<int, 2> make_pipe() {
    std::array<int, 2> ends{};
    // Close-on-exec keeps these ends out of other programs started meanwhile. A write end
    // inherited by one of them would hold back end of file here.
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return ends;
}

// A pseudo-terminal whose master side is already closed, as after a dropped ssh session.
int hung_up_terminal() {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process
    // itself.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fail("posix_openpt");
    }
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        fail("open the terminal");
    }
    close(master);
    return terminal;
}

// The ends of the streams the child may be given.
struct Ends {
    int broken;
    int hung_up;
};

// Puts the stream's descriptor in place in the child; only async-signal-safe calls here.
void wire(int fd, Stream stream, int captured_end, const Ends& ends) {
    switch (stream) {
        case Stream::captured:
            if (captured_end >= 0) {
                // The copy dup2 makes does not inherit close-on-exec, so it survives execvp while
                // the original descriptor is closed by it.
                dup2(captured_end, fd);
            } else {
                const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                dup2(null_fd, fd);
            }
            break;
        case Stream::closed:
            break;  // closed after the others are in place, lest an open hand its number out
        case Stream::full:
            dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), fd);
            break;
        case Stream::broken_pipe:
            dup2(ends.broken, fd);
            break;
        case Stream::hung_up:
            dup2(ends.hung_up, fd);
            break;
    }
}

}  // namespace

Running start(const Launch& launch) {
    // Built before the fork because growing a vector allocates, which is not async-signal-safe.
    // The pointers borrow from launch.argv, which outlives the call.
    std::vector<char*> argv;
    for (const std::string& arg : launch.argv) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): execvp writes nothing there
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    const auto out_pipe = make_pipe();
    const auto err_pipe = make_pipe();
    const auto broken = make_pipe();
    // Closed before the fork, so that neither process holds a reader and the child's first write
    // already finds the pipe broken.
    close(broken[0]);
    const bool terminal = launch.in == Stream::hung_up || launch.out == Stream::hung_up ||
                          launch.err == Stream::hung_up;
    const Ends ends{broken[1], terminal ? hung_up_terminal() : -1};

    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        // Descriptors opened here are above 2 while 0 to 2 are still open; the pipes are
        // close-on-exec, so only the wired streams reach the program.
        signal(SIGPIPE, SIG_DFL);
        if (chdir(launch.directory.c_str()) != 0) {
            // A failure in the child reaches the test only as an exit status: 126 for the
            // directory, 127 below for the exec. _exit skips the exit handlers and stdio buffers
            // copied from the parent.
            _exit(126);
        }
        wire(STDIN_FILENO, launch.in, -1, ends);
        wire(STDOUT_FILENO, launch.out, out_pipe[1], ends);
        wire(STDERR_FILENO, launch.err, err_pipe[1], ends);
        for (const auto& [fd, stream] :
             {std::pair{STDIN_FILENO, launch.in}, std::pair{STDOUT_FILENO, launch.out},
              std::pair{STDERR_FILENO, launch.err}}) {
            if (stream == Stream::closed) {
                close(fd);
            }
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its write ends, or reading would not meet end of file when the program
    // ends and collect would wait until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(broken[1]);
    if (ends.hung_up >= 0) {
        close(ends.hung_up);
    }
    Running running;
    running.pid = pid;
    running.out = out_pipe[0];
    running.err = err_pipe[0];
    running.deadline = std::chrono::steady_clock::now() + time_limit;
    return running;
}

namespace {

// Reads what the program wrote, waiting at most until its deadline or the given time; false
// once both streams are closed or the time is up.
bool collect(Running& running, std::chrono::steady_clock::time_point until) {
    // poll skips a negative descriptor, so a stream already closed can stay in its slot.
    std::array<pollfd, 2> fds{{{running.out, POLLIN, 0}, {running.err, POLLIN, 0}}};
    if (running.out < 0 && running.err < 0) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(running.deadline, until) - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        // Running out of a caller's shorter limit is not a timeout of the program: with a limit of
        // 1 s and 9 s left to the deadline, this stays false.
        running.outcome.timed_out = std::chrono::steady_clock::now() >= running.deadline;
        return false;
    }
    // An interrupted poll leaves revents at zero, so nothing is read and the caller's loop comes
    // back with the remaining time worked out afresh.
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
        fail("poll");
    }
    std::array<int*, 2> ends{&running.out, &running.err};
    std::array<std::string*, 2> sinks{&running.outcome.out, &running.outcome.err};
    for (std::size_t k = 0; k < fds.size(); ++k) {
        pollfd& polled = fds.at(k);
        // Any event counts, not just POLLIN: a hang-up without data makes read return 0, which
        // closes the stream below.
        if (polled.fd >= 0 && polled.revents != 0) {
            std::array<char, 4096> buffer{};
            const ssize_t got = read(polled.fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks.at(k)->append(buffer.data(), static_cast<std::size_t>(got));
            } else {
                close(polled.fd);
                *ends.at(k) = -1;
            }
        }
    }
    return true;
}

}  // namespace

bool wait_for_output(Running& running, std::string_view text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Searches everything collected so far, since a text such as "ready" may arrive split over two
    // reads, and may already be there before the first.
    while (running.outcome.out.find(text) == std::string::npos) {
        if (!collect(running, until)) {
            return false;
        }
    }
    return true;
}

Outcome finish(Running& running) {
    while (collect(running, running.deadline)) {
    }
    if (running.outcome.timed_out) {
        kill(running.pid, SIGKILL);
    }
    for (int* fd : {&running.out, &running.err}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    // A program that closed its streams may still be running: give it what is left of its time.
    int wait_status = 0;
    struct rusage usage {};
    // With WNOHANG, wait4 returns 0 while the child still runs. A child killed above is reaped
    // here too, and usage is filled in as it is reaped.
    while (wait4(running.pid, &wait_status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > running.deadline) {
            running.outcome.timed_out = true;
            kill(running.pid, SIGKILL);
            // Blocks this time, as SIGKILL cannot be caught or ignored, and leaves no zombie
            // behind.
            wait4(running.pid, &wait_status, 0, &usage);
            break;
        }
        usleep(1000);
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): how glibc declares it
    running.outcome.peak_memory_kib = usage.ru_maxrss;
    // A program killed at the deadline keeps status -1 and gets signal 9, with timed_out set.
    if (WIFEXITED(wait_status)) {
        running.outcome.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        running.outcome.signal = WTERMSIG(wait_status);
    }
    return running.outcome;
}

Outcome run(const Launch& launch) {
    Running running = start(launch);
    return finish(running);
}

std::filesystem::path make_scratch_directory(const std::string& prefix,
                                             const std::filesystem::path& base) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = (base.empty() ? std::string(tmp != nullptr ? tmp : "/tmp") : base.string()) +
                       "/" + prefix + ".XXXXXX";
    // mkdtemp writes the unique ending over the X's in name itself, so name holds the real path
    // afterwards.
    if (mkdtemp(name.data()) == nullptr) {
        fail("mkdtemp");
    }
    // mkdtemp makes the directory with mode 0700, which would shut other users out.
    std::filesystem::permissions(name, std::filesystem::perms(0755));
    return name;
}

std::set<std::string> listing(const std::filesystem::path& dir) {
    std::set<std::string> names;
    // The iterator leaves out "." and ".." and does not descend, so an empty directory gives an
    // empty set.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace test
