// A library to preload into a dynamically linked build: readdir as the C library's, but with
// every entry's type unknown, as on a file system whose listings give none (XFS made without
// ftype, some FUSE ones), so that the program must look at each entry itself.

#include <dirent.h>
#include <dlfcn.h>

namespace {

template <typename Entry>
Entry* without_type(Entry* (*real)(DIR*), DIR* dir) {
    Entry* entry = real == nullptr ? nullptr : real(dir);
    if (entry != nullptr) {
        entry->d_type = DT_UNKNOWN;
    }
    return entry;
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the C library's own, by name
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): its names are reserved
extern "C" dirent* readdir(DIR* dir) {
    static auto* const real = reinterpret_cast<dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir"));
    return without_type(real, dir);
}

extern "C" dirent64* readdir64(DIR* dir) {
    static auto* const real = reinterpret_cast<dirent64* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir64"));
    return without_type(real, dir);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
// NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
