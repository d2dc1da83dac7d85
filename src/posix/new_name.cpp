// The new file's name on a POSIX system, ".NAME.XXXXXX" beside the file it replaces with the X's
// random, so that no other process can foresee it, and its exclusive creation; and the old
// file's second name, made the same way.

#include "new_name.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

#include "posix_file.hpp"

namespace parmconv::posix {
namespace {

// Random bytes for the new file's name, never waiting: where the kernel's pool is not yet ready
// (early boot, on kernels before 5.4) or getrandom is missing, the clock, the process and the
// attempt stand in. The name only keeps the new file out of sight; O_EXCL keeps it safe.
void random_bytes(std::span<unsigned char> bytes, int attempt) {
    if (getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) ==
        static_cast<ssize_t>(bytes.size())) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_sec) * 1000000007U ^
                          static_cast<std::uint64_t>(now.tv_nsec) ^
                          static_cast<std::uint64_t>(getpid()) << 32U ^
                          static_cast<std::uint64_t>(attempt) << 48U;
    for (unsigned char& byte : bytes) {  // splitmix64's steps
        state += 0x9E3779B97F4A7C15U;
        std::uint64_t z = state;
        z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9U;
        z = (z ^ (z >> 27U)) * 0x94D049BB133111EBU;
        byte = static_cast<unsigned char>(z ^ (z >> 31U));
    }
}

// Tries names ".NAME.XXXXXX" beside the old file with make(name), until one is made or a try
// fails; each run makes the same calls in the same order, whatever the random bytes.
template <typename Make>
void try_unforeseen_names(const EntryName& old_name, EntryName& name, Make make) {
    const std::string_view old_text(old_name.data());
    const std::string_view kept = old_text.substr(0, name.size() - 10);
    name[0] = '.';
    std::copy(kept.begin(), kept.end(), name.begin() + 1);
    const std::string_view tail = ".XXXXXX";
    std::copy(tail.begin(), tail.end(), name.begin() + 1 + static_cast<long>(kept.size()));
    name.at(1 + kept.size() + tail.size()) = '\0';
    make_unforeseen_name(
        std::span(name).subspan(kept.size() + 2, 6),
        [](std::span<unsigned char> bytes, int attempt) {
            random_bytes(bytes, attempt);
            return true;
        },
        make);
}

}  // namespace

int create_new_file(int directory, const EntryName& old_name, EntryName& name) {
    int fd = -1;
    try_unforeseen_names(old_name, name, [&] {
        fd = openat(directory, name.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
        return fd >= 0 ? Try::made : errno == EEXIST ? Try::taken : Try::failed;
    });
    return fd;  // -1, with errno, when none was made
}

int link_second_name(const NativeParmFile& native, EntryName& name) {
    int error = 0;
    try_unforeseen_names(native.name, name, [&] {
        error = link_open_file(native.file.get(), native, name.data());
        return error == 0 ? Try::made : error == EEXIST ? Try::taken : Try::failed;
    });
    return error;
}

}  // namespace parmconv::posix
