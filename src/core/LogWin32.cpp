// The log's platform half on Windows: local time from GetLocalTime, the folders Windows names
// for programs' data, and files written with WriteFile on a handle opened for appending.
//
// The folders: the machine's program data (%ProgramData%\examclient\logs, usually
// C:\ProgramData), where an exam centre's technician finds the logs of every examinee who used
// the computer, else the user's local application data (%LOCALAPPDATA%\examclient\logs), which
// a user can always write. They are taken from the environment that Windows sets for every
// process, which needs no shell library. Paths are UTF-8 inside the program and UTF-16 at the
// calls.
//
// Sharing: the file is opened for appending and shared for reading and writing, so that a
// technician can open it while the client runs with any program that itself allows the client's
// writing (Notepad, type, more, PowerShell's Get-Content); and for deleting, so that the log
// folder can be cleaned up without ending the client.
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "core/Log.h"
#include "core/SystemError.h"
#include "core/Utf16.h"

namespace exam::detail {
namespace {

bool isFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Every missing level, from the left. A drive ("C:") or a share's root is never made.
bool makeFolders(const std::wstring& folder, DWORD& error) {
    for (std::size_t at = 0; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != L'\\' && folder[at] != L'/') continue;
        const std::wstring level = folder.substr(0, at);
        if (level.empty() || level.back() == L':' || isFolder(level)) continue;
        if (!CreateDirectoryW(level.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = GetLastError();
            return false;
        }
    }
    if (isFolder(folder)) return true;
    error = ERROR_DIRECTORY;
    return false;
}

void writeAll(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        // A full disk or a closed handle: the line is lost, not retried.
        if (!WriteFile(handle, bytes.data(), piece, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

}  // namespace

std::string logTimestamp() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

std::string logFileStamp() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char text[64];
    std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    return text;
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::vector<std::string> logFolderCandidates() {
    std::vector<std::string> folders;
    const std::string moved = environmentValue(LogFolderVariable);
    if (!moved.empty()) {
        // Set on purpose: that folder or none, so that a test or an operator never finds the
        // lines somewhere else.
        folders.push_back(moved);
        return folders;
    }
    const std::string machine = environmentValue("ProgramData");
    if (!machine.empty()) folders.push_back(machine + "\\examclient\\logs");
    const std::string user = environmentValue("LOCALAPPDATA");
    if (!user.empty()) folders.push_back(user + "\\examclient\\logs");
    return folders;
}

// Whether a file can be made is found by making one: the folder's access list decides, and
// reading it would say less than trying.
bool prepareLogFolder(const std::string& folder, std::string& whyNot) {
    const std::wstring wide = utf8ToUtf16(folder);
    DWORD error = 0;
    if (!makeFolders(wide, error)) {
        whyNot = systemErrorText(error);
        return false;
    }
    const std::wstring probe =
        wide + L"\\.examclient-probe-" + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        whyNot = systemErrorText(GetLastError());
        return false;
    }
    CloseHandle(file);
    return true;
}

std::string logPathIn(const std::string& folder, const std::string& name) {
    return folder + "\\" + name;
}

LogHandle openLogTarget(const std::string& path, std::string& whyNot) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file.
    HANDLE file = CreateFileW(utf8ToUtf16(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        whyNot = systemErrorText(GetLastError());
        return kNoLogHandle;
    }
    // Not inherited by programs the client starts.
    SetHandleInformation(file, HANDLE_FLAG_INHERIT, 0);
    return reinterpret_cast<LogHandle>(file);
}

void writeLogTarget(LogHandle handle, std::string_view bytes) {
    writeAll(reinterpret_cast<HANDLE>(handle), bytes);
}

void closeLogTarget(LogHandle handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

// A console shows UTF-16 (WriteConsoleW); a file or a pipe gets the UTF-8 bytes of the log.
void writeStandardError(std::string_view bytes) {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = utf8ToUtf16(bytes);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    writeAll(handle, bytes);
}

std::vector<std::string> logFilesIn(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = utf8ToUtf16(folder + "\\" + std::string(prefix) + "*.log");
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        // The pattern also matches the short (8.3) names; the long name decides.
        const std::string name = utf16ToUtf8(found.cFileName);
        if (name.starts_with(prefix) && name.ends_with(".log")) names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = logPathIn(folder, name);
    return names;
}

void removeLogFile(const std::string& path) { DeleteFileW(utf8ToUtf16(path).c_str()); }

}  // namespace exam::detail
