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

void writeStandardOutput(std::string_view utf8) {
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!handle || handle == INVALID_HANDLE_VALUE) {
        // A program of the GUI subsystem started from a console without its output redirected
        // has none: it writes to the console of the program that started it, when there is one.
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            handle = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
            if (handle != INVALID_HANDLE_VALUE) SetStdHandle(STD_OUTPUT_HANDLE, handle);
        }
    }
    DWORD mode = 0;
    if (handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        std::fflush(stdout);  // what printf wrote comes first
        const std::wstring wide = utf8ToUtf16(utf8);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
}

}  // namespace exam
