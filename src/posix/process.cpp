// The process on a POSIX system: its standard streams guarded, the signals that ask a program to
// stop held off for the run, looked for at the steps where stopping leaves the old file as it
// was, and let in at the end.

#include "process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <span>

#include "posix_file.hpp"

namespace parmconv {
namespace {

constexpr int stop_signals[] = {SIGTERM, SIGHUP, SIGINT};

// The signal that tells of a broken lease where the process answers them, else 0 (SIGIO, ignored).
std::atomic<int>& lease_signal() {
    static std::atomic<int> signal{0};
    return signal;
}

// Lets go of the lease on the descriptor that the signal names, where it is being broken: the
// program that broke it goes on at once, and the run, which looks at its lease before every
// step that commits, finds the file changed. A signal that comes late finds no lease being broken
// there (or another file's, untouched), and does nothing.
extern "C" void let_broken_lease_go(int /*signal*/, siginfo_t* info, void* /*context*/) {
    const int saved = errno;
    if (fcntl(info->si_fd, F_GETLEASE) == F_UNLCK) {
        fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    }
    errno = saved;
}

// The first stop signal in the set, or 0.
int stop_in(const sigset_t& set) {
    for (const int signal : stop_signals) {
        if (sigismember(&set, signal) == 1) {
            return signal;
        }
    }
    return 0;
}

int pending_signal() {
    sigset_t pending;
    return sigpending(&pending) == 0 ? stop_in(pending) : 0;
}

Fault guard_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // A descriptor of the root opened as a path only: every read and write on it fails, and
        // it needs no device that a bare chroot might lack.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/", O_PATH | O_DIRECTORY) != fd) {
            return posix::system_fault("cannot occupy a closed standard stream");
        }
    }
    // SIGIO tells of a broken lease, which the run asks for itself; its default would end it.
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGIO}) {
        if (std::signal(signal, SIG_IGN) == SIG_ERR) {
            return posix::system_fault("cannot ignore SIGPIPE, SIGXFSZ and SIGIO");
        }
    }
    return {};
}

Fault hold_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stop_signals) {
        sigaddset(&set, signal);
    }
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        return posix::system_fault("cannot hold off SIGTERM, SIGHUP and SIGINT");
    }
    return {};
}

}  // namespace

Fault stop_requested() {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return posix::system_fault("cannot tell whether it was asked to stop");
    }
    const int signal = stop_in(pending);
    return signal == 0 ? Fault{} : Fault::said("stopped by a signal", strsignal(signal));
}

Fault prepare_process() {
    if (Fault fault = guard_standard_streams()) {
        return fault;
    }
    return hold_stop_signals();
}

Fault answer_broken_leases() {
    struct sigaction action {};
    action.sa_sigaction = let_broken_lease_go;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGRTMIN, &action, nullptr) != 0) {
        return posix::system_fault("cannot answer broken leases");
    }
    lease_signal() = SIGRTMIN;
    return {};
}

int posix::lease_break_signal() {
    return lease_signal();
}

int end_process(int status) {
    const int signal = pending_signal();
    if (signal == 0) {
        return status;
    }
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    std::signal(signal, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);  // delivered here, it ends the process
    _exit(128 + signal);
}

bool write_text(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

std::size_t descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20U
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    const std::span<char*> given(argv, static_cast<std::size_t>(argc));
    return {given.begin(), given.end()};
}

}  // namespace parmconv
