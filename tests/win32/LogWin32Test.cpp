// The log's Windows half (LogWin32.cpp): the folders, the file's name and sharing (a technician
// reads it while the client runs), local time stamps, the bound on old files.
#include <doctest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Win32TestSupport.h"
#include "core/Log.h"

using exam::test::TemporaryFolder;

namespace {

// EXAMCLIENT_LOG_DIR for one case.
class LogFolder {
public:
    explicit LogFolder(const std::string& path) {
        SetEnvironmentVariableW(L"EXAMCLIENT_LOG_DIR", exam::utf8ToUtf16(path).c_str());
    }
    ~LogFolder() {
        exam::closeLogFile();
        SetEnvironmentVariableW(L"EXAMCLIENT_LOG_DIR", nullptr);
    }
};

std::string environment(const wchar_t* name) {
    wchar_t value[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
    return exam::utf16ToUtf8(std::wstring_view(value, length));
}

}  // namespace

TEST_CASE("the folders tried: ProgramData, then the user's local application data") {
    SetEnvironmentVariableW(L"EXAMCLIENT_LOG_DIR", nullptr);
    const std::vector<std::string> folders = exam::detail::logFolderCandidates();
    REQUIRE(folders.size() == 2);
    CHECK(folders[0] == environment(L"ProgramData") + "\\examclient\\logs");
    CHECK(folders[1] == environment(L"LOCALAPPDATA") + "\\examclient\\logs");
    CHECK(exam::logFolderDescription() == folders[0] + ", else " + folders[1]);
}

TEST_CASE("one file per run, readable while it is written") {
    TemporaryFolder folder;
    const std::string logs = folder / "日志\\考场";
    LogFolder moved(logs);
    exam::setLogObserver([](std::string_view) {}, exam::StandardError::Silent);
    const auto path = exam::openLogFile("examclient");
    REQUIRE(path);
    // examclient-YYYYMMDD-HHMMSS-PID.log in the folder, made with its missing levels.
    const std::string name = path->substr(logs.size() + 1);
    CHECK(path->starts_with(logs + "\\"));
    CHECK(name.starts_with("examclient-"));
    CHECK(name.ends_with("-" + std::to_string(GetCurrentProcessId()) + ".log"));
    CHECK(name.size() == std::string("examclient-20261212-140000-").size() +
                             std::to_string(GetCurrentProcessId()).size() + 4);
    exam::logLine("test", "第一行");

    // A technician's viewer that lets the client go on writing (type, Notepad, Get-Content).
    HANDLE viewer = CreateFileW(exam::utf8ToUtf16(*path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(viewer != INVALID_HANDLE_VALUE);
    exam::logLine("test", "second line\nwith a break");
    char buffer[512] = {};
    DWORD got = 0;
    ReadFile(viewer, buffer, sizeof buffer - 1, &got, nullptr);
    CloseHandle(viewer);
    const std::string text(buffer, got);
    CHECK(text.find(" test: 第一行\n") != std::string::npos);
    CHECK(text.find(" test: second line\\nwith a break\n") != std::string::npos);
    // Each line begins with the local time to the millisecond.
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char day[16];
    std::snprintf(day, sizeof day, "%04u-%02u-%02u ", now.wYear, now.wMonth, now.wDay);
    CHECK(text.starts_with(day));
    CHECK(text[23] == ' ');
    CHECK(text[19] == '.');

    // A viewer that shares only reading asks the writer to stop: Windows refuses it.
    HANDLE strict = CreateFileW(exam::utf8ToUtf16(*path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(strict == INVALID_HANDLE_VALUE);
    if (strict != INVALID_HANDLE_VALUE) CloseHandle(strict);
    exam::setLogObserver({});
}

TEST_CASE("opening a file removes the oldest beyond the newest 50") {
    TemporaryFolder folder;
    LogFolder moved(folder.path());
    for (int i = 0; i < 55; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "examclient-20200101-0000%02d-1.log", i);
        REQUIRE(exam::test::writeFile(folder / name, "old\n"));
    }
    REQUIRE(exam::test::writeFile(folder / "other-20200101-000000-1.log", "kept\n"));
    const auto path = exam::openLogFile("examclient");
    REQUIRE(path);
    const auto files = exam::detail::logFilesIn(folder.path(), "examclient-");
    CHECK(files.size() == 50);
    CHECK(files.front() == folder / "examclient-20200101-000006-1.log");
    CHECK(files.back() == *path);
    CHECK(exam::test::readFile(folder / "other-20200101-000000-1.log") == "kept\n");
}

TEST_CASE("a folder that cannot be made gives no file and says why") {
    TemporaryFolder folder;
    REQUIRE(exam::test::writeFile(folder / "file", "x"));
    LogFolder moved(folder / "file\\logs");
    std::vector<std::string> lines;
    exam::setLogObserver([&](std::string_view line) { lines.emplace_back(line); },
                         exam::StandardError::Silent);
    CHECK_FALSE(exam::openLogFile("examclient"));
    exam::setLogObserver({});
    REQUIRE(lines.size() == 1);
    CHECK(lines[0].find("log: no log file: no folder could take it; ") != std::string::npos);
    CHECK(lines[0].find("(error ") != std::string::npos);
}
