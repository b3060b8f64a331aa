// Holds one file open, as another program would, for examzip_wine.py: with the given access and
// share mode, until standard input ends.
//
//   HoldFile.exe PATH read|write|readwrite none|read|write|readwrite
//
// Prints "held" once the file is open (or "refused ERROR" when it cannot be opened and ends with
// status 1), then waits.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/Console.h"
#include "core/Utf16.h"

int main(int argc, char** argv) {
    const auto args = exam::commandLineArguments(argc, argv);
    if (args.size() != 4) return 2;
    const std::string& access = args[2];
    const std::string& share = args[3];
    const DWORD desired = (access == "read" ? GENERIC_READ : 0) |
                          (access == "write" ? GENERIC_WRITE : 0) |
                          (access == "readwrite" ? GENERIC_READ | GENERIC_WRITE : 0);
    const DWORD sharing = (share == "read" || share == "readwrite" ? FILE_SHARE_READ : 0) |
                          (share == "write" || share == "readwrite" ? FILE_SHARE_WRITE : 0);
    HANDLE file = CreateFileW(exam::utf8ToUtf16(args[1]).c_str(), desired, sharing, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("refused %lu\n", GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    CloseHandle(file);
    return 0;
}
