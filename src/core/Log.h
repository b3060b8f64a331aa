// Log: the client's account of what it does, one line per event, for the technician who sets up
// an exam computer and for whoever looks into a failure afterwards: which server it tried, what
// arrived, where the paper went, who collected the answers, and every failure with its reason.
//
// Every line goes to standard error and, once the program has opened its log file, to that file
// as well: "2026-12-12 14:00:00.012 area: message", UTF-8, one line however the message looks
// (line breaks and control characters in it are written as \n, \r, \xNN). Writing is one write
// call per target, neither buffered nor synced, so a line costs microseconds and no exam tick
// waits for the disk. Any thread may log; each line is written whole.
//
// The log file: one per run of the program, named after the program, the date and time of the
// start and the process id, in the first usable folder of
//   $EXAMCLIENT_LOG_DIR (when set), the system's log folder (/var/log/examclient on Linux,
//   %ProgramData%\examclient\logs on Windows, when it exists or can be made and is writable),
//   the user's folder ($XDG_STATE_HOME/examclient, else ~/.local/state/examclient on Linux;
//   %LOCALAPPDATA%\examclient\logs on Windows).
// The file is shared for reading, so that a technician can read it while the program runs.
// A file stops growing at kLogFileLimit bytes (its last line says so; later lines go to
// standard error only), and opening a new one removes the oldest files of the same program
// beyond kLogFilesKept, so the folder stays bounded over any number of exams.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Text.h"

namespace exam {

inline constexpr std::uint64_t kLogFileLimit = 8u << 20;
inline constexpr int kLogFilesKept = 50;
inline constexpr const char* LogFolderVariable = "EXAMCLIENT_LOG_DIR";

// logf's format is checked as the C library in use reads it: mingw-w64 builds use its C99
// printf (which knows %zu), not the Microsoft one that gcc's "printf" stands for there.
#if defined(__MINGW32__)
#define EXAM_PRINTF_FORMAT gnu_printf
#else
#define EXAM_PRINTF_FORMAT printf
#endif

// Writes one line: area names the part of the program ("net", "paper", "exam", ...).
void logLine(std::string_view area, std::string_view message);
[[gnu::format(EXAM_PRINTF_FORMAT, 2, 3)]] void logf(const char* area, const char* format, ...);

// A system text (GBK) for a log line: UTF-8, at most `limit` characters (longer ones end in
// "..." and the full length in bytes).
std::string logText(const Text& text, std::size_t limit = 120);

// Opens this run's log file for `program` ("examclient"). Returns its path, or nothing when no
// folder could take it (then one line on standard error says why, and lines go there only).
std::optional<std::string> openLogFile(std::string_view program);
// The file of this run, or empty when none is open.
std::string logFilePath();
// Closes the file; later lines go to standard error only.
void closeLogFile();

// The folders tried for the log file, in order, for --help and the readiness check.
std::string logFolderDescription();

// For tests: each line, as written to the file, is also given to `observer` (one at a time);
// standard error can be left out while an observer is set. Reset with an empty observer.
using LogObserver = std::function<void(std::string_view line)>;
enum class StandardError { Written, Silent };
void setLogObserver(LogObserver observer, StandardError standardError = StandardError::Written);

namespace detail {

// The platform's half (LogPosix.cpp, LogWin32.cpp): local time stamps, the folders, the file.
std::string logTimestamp();            // "2026-12-12 14:00:00.012", local time
std::string logFileStamp();            // "20261212-140000", local time
long currentProcessId();
std::vector<std::string> logFolderCandidates();
// Makes the folder (with missing levels) and checks that a file can be created in it.
bool prepareLogFolder(const std::string& folder, std::string& whyNot);
std::string logPathIn(const std::string& folder, const std::string& name);
using LogHandle = std::intptr_t;
inline constexpr LogHandle kNoLogHandle = -1;
LogHandle openLogTarget(const std::string& path, std::string& whyNot);
void writeLogTarget(LogHandle handle, std::string_view bytes);
void closeLogTarget(LogHandle handle);
void writeStandardError(std::string_view bytes);
// The files of `folder` whose names start with `prefix` and end with ".log", oldest first by
// name (the names start with the time of their run).
std::vector<std::string> logFilesIn(const std::string& folder, std::string_view prefix);
void removeLogFile(const std::string& path);

}  // namespace detail
}  // namespace exam
