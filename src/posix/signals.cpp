// The signals that ask the run to stop, on a POSIX system: held off for the run, looked for at
// the steps where stopping leaves the old file as it was, and let in at its end.

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "parm_file.hpp"
#include "posix_file.hpp"

namespace parmconv {
namespace {

constexpr int stop_signals[] = {SIGTERM, SIGHUP, SIGINT};

// The first stop signal in the set, or 0.
int stop_in(const sigset_t& set) {
    for (const int signal : stop_signals) {
        if (sigismember(&set, signal) == 1) {
            return signal;
        }
    }
    return 0;
}

}  // namespace

Fault posix::stop_requested() {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return system_fault("cannot tell whether it was asked to stop");
    }
    const int signal = stop_in(pending);
    return signal == 0 ? Fault{} : Fault{"stopped by a signal", {}, strsignal(signal), {}};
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

int pending_stop() {
    sigset_t pending;
    return sigpending(&pending) == 0 ? stop_in(pending) : 0;
}

void end_by_signal(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    std::signal(signal, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);  // delivered here, it ends the process
    _exit(128 + signal);
}

}  // namespace parmconv
