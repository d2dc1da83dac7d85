// The other program of the Windows end-to-end tests: it opens the file and holds it, printing
// "ready" on standard output once it does, until ended.
//   hold write FILE          for writing, sharing it for reading only
//   hold read FILE           for reading, sharing it for reading only
//   hold write-shared FILE   for writing, sharing it for reading, writing and deletion
//   hold read-no-delete FILE for reading, sharing it for reading and writing, not deletion
//   hold attributes FILE     for its attributes only, as scanners and indexers do, sharing all

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <span>

int wmain(int argc, wchar_t** argv) {
    const std::span<wchar_t*> args(argv, static_cast<std::size_t>(argc));
    struct Mode {
        const wchar_t* name;
        DWORD access;
        DWORD sharing;
    };
    const Mode modes[] = {
        {L"write", GENERIC_WRITE, FILE_SHARE_READ},
        {L"read", GENERIC_READ, FILE_SHARE_READ},
        {L"write-shared", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {L"read-no-delete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
        {L"attributes", FILE_READ_ATTRIBUTES,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    };
    const Mode* mode = nullptr;
    for (const Mode& m : modes) {
        if (args.size() == 4 && std::wcscmp(args[1], L"hold") == 0 &&
            std::wcscmp(args[2], m.name) == 0) {
            mode = &m;
        }
    }
    if (mode == nullptr) {
        std::fputs("usage: parmconv_test_helper hold MODE FILE\n", stderr);
        return 2;
    }
    HANDLE file = CreateFileW(args[3], mode->access, mode->sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
        return 2;
    }
    std::puts("ready");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
