// The other programs of the end-to-end tests, one command each:
//   hold KIND FILE   holds the file open for writing until killed, with a lock of the KIND:
//                    flock-shared, flock-exclusive, lockf (an exclusive record lock from offset
//                    0 on), record-read (a shared record lock on bytes 10 to 19), ofd-read (the
//                    same, on the open file description); or with none (open-for-writing); or
//                    mapped shared and writable, the descriptor closed (mapped-writable); or
//                    holds a read or a write lease on it (lease-read, lease-write), ignoring the
//                    signal that asks it to let go, as a careless program would
//   swap DIR A B     exchanges the names A and B in DIR, over and over until killed
// Each prints "ready" on standard output once it is doing what it was asked.
//   fixed-layout PROGRAM ARG...
//                    runs the program with its address space laid out the same every time

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <span>
#include <string_view>

namespace {

int fail(const char* what) {
    std::perror(what);
    return 2;
}

void ready() {
    std::puts("ready");
    std::fflush(stdout);
}

bool take_lock(std::string_view kind, int fd) {
    struct flock part {};
    part.l_type = F_RDLCK;
    part.l_whence = SEEK_SET;
    part.l_start = 10;
    part.l_len = 10;
    if (kind == "flock-shared") {
        return flock(fd, LOCK_SH | LOCK_NB) == 0;
    }
    if (kind == "flock-exclusive") {
        return flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (kind == "lockf") {
        return lockf(fd, F_TLOCK, 0) == 0;
    }
    if (kind == "record-read") {
        return fcntl(fd, F_SETLK, &part) == 0;
    }
    if (kind == "ofd-read") {
        return fcntl(fd, F_OFD_SETLK, &part) == 0;
    }
    if (kind == "open-for-writing") {
        return true;
    }
    if (kind == "lease-read" || kind == "lease-write") {
        return std::signal(SIGIO, SIG_IGN) != SIG_ERR &&
               fcntl(fd, F_SETLEASE, kind == "lease-read" ? F_RDLCK : F_WRLCK) == 0;
    }
    if (kind == "mapped-writable") {
        const void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return map != MAP_FAILED;
    }
    errno = EINVAL;
    return false;
}

int hold_lock(std::string_view kind, const char* file) {
    const int fd = open(file, kind == "lease-read" ? O_RDONLY : O_RDWR);
    if (fd < 0 || !take_lock(kind, fd)) {
        return fail("hold");
    }
    ready();
    for (;;) {
        pause();
    }
}

int swap_names(const char* directory, const char* a, const char* b) {
    const int dir = open(directory, O_PATH | O_DIRECTORY);
    if (dir < 0 || renameat2(dir, a, dir, b, RENAME_EXCHANGE) != 0) {
        return fail("swap");
    }
    ready();
    for (;;) {
        renameat2(dir, a, dir, b, RENAME_EXCHANGE);
    }
}

// Without address randomization the sanitizers' runtime makes the same calls at every start (it
// reads the memory map in as many pieces as the map's text takes), so that a call counted in one
// trace is the same call in the next. Where the system refuses, the program runs randomized.
int run_fixed_layout(std::span<char*> command) {
    personality(ADDR_NO_RANDOMIZE);
    execvp(command.front(), command.data());
    return fail(command.front());
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> args(argv, static_cast<std::size_t>(argc));  // and a null after them
    const std::string_view command = args.size() > 1 ? args[1] : "";
    if (command == "hold" && args.size() == 4) {
        return hold_lock(args[2], args[3]);
    }
    if (command == "swap" && args.size() == 5) {
        return swap_names(args[2], args[3], args[4]);
    }
    if (command == "fixed-layout" && args.size() > 2) {
        return run_fixed_layout(args.subspan(2));
    }
    std::fputs(
        "usage: parmconv_test_helper hold KIND FILE | swap DIR A B | fixed-layout PROGRAM ARG...\n",
        stderr);
    return 2;
}
