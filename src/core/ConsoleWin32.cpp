// The console on Windows: the arguments are taken again from the UTF-16 command line (argv holds
// them in the ANSI code page, with "?" for what it cannot write), and output to a console goes
// through WriteConsoleW.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "core/Console.h"
#include "core/Utf16.h"

namespace exam {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(utf16ToUtf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

namespace {

// The standard handle `which`. A program of the GUI subsystem started from a console without it
// redirected has none: it writes to the console of the program that started it, when there is
// one (attached once; a second attach fails with ERROR_ACCESS_DENIED, being attached already).
HANDLE standardHandle(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle && handle != INVALID_HANDLE_VALUE) return handle;
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return nullptr;
    handle = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    SetStdHandle(which, handle);
    return handle;
}

void writeStandard(DWORD which, std::FILE* stream, std::string_view utf8) {
    HANDLE handle = standardHandle(which);
    DWORD mode = 0;
    if (handle && GetConsoleMode(handle, &mode)) {
        std::fflush(stream);  // what printf wrote comes first
        const std::wstring wide = utf8ToUtf16(utf8);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

}  // namespace

void writeStandardOutput(std::string_view utf8) { writeStandard(STD_OUTPUT_HANDLE, stdout, utf8); }

void writeStandardError(std::string_view utf8) { writeStandard(STD_ERROR_HANDLE, stderr, utf8); }

}  // namespace exam
