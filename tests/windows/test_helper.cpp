// The other program of the Windows end-to-end tests:
//   hold write FILE   opens the file for writing, sharing it for reading only, and holds it
//   hold read FILE    opens the file for reading, sharing it for reading only, and holds it
// until ended, printing "ready" on standard output once it holds the file.

#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 || std::wcscmp(argv[1], L"hold") != 0) {
        std::fputs("usage: parmconv_test_helper hold write|read FILE\n", stderr);
        return 2;
    }
    const bool write = std::wcscmp(argv[2], L"write") == 0;
    HANDLE file = CreateFileW(argv[3], write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
        return 2;
    }
    std::puts("ready");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
