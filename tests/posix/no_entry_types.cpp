// A library to preload into a dynamically linked build: the walk's listing of a directory (the
// getdents64 system call, made through syscall(2)) as the C library's, but with every entry's
// type unknown, as on a file system whose listings give none (XFS made without ftype, some FUSE
// ones), so that the program must look at each entry itself.

#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>

// NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-type-vararg)
// NOLINTBEGIN(cppcoreguidelines-pro-bounds-array-to-pointer-decay)
// NOLINTBEGIN(cppcoreguidelines-pro-bounds-pointer-arithmetic): the C library's own call, by
// name, with its variadic arguments, over the kernel's records
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,cert-dcl50-cpp): its names
extern "C" long syscall(long number, ...) {
    using Call = long (*)(long, ...);
    static auto* const real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "syscall"));
    std::va_list arguments;
    va_start(arguments, number);
    const long first = va_arg(arguments, long);
    char* const second = va_arg(arguments, char*);
    const long third = va_arg(arguments, long);
    const long fourth = va_arg(arguments, long);
    const long fifth = va_arg(arguments, long);
    const long sixth = va_arg(arguments, long);
    va_end(arguments);
    const long got = real(number, first, second, third, fourth, fifth, sixth);
    if (number == SYS_getdents64 && got > 0) {
        const unsigned char unknown = DT_UNKNOWN;
        for (long at = 0; at < got;) {
            unsigned short length = 0;
            std::memcpy(&length, second + at + offsetof(dirent64, d_reclen), sizeof length);
            std::memcpy(second + at + offsetof(dirent64, d_type), &unknown, sizeof unknown);
            at += length;
        }
    }
    return got;
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name,cert-dcl50-cpp)
// NOLINTEND(cppcoreguidelines-pro-bounds-pointer-arithmetic)
// NOLINTEND(cppcoreguidelines-pro-bounds-array-to-pointer-decay)
// NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-type-vararg)
