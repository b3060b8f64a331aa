#include "core/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace exam {
namespace {

struct LogState {
    std::mutex mutex;
    detail::LogHandle file = detail::kNoLogHandle;
    std::string path;
    std::uint64_t written = 0;
    bool full = false;
    LogObserver observer;
    StandardError standardError = StandardError::Written;
};

LogState& state() {
    static LogState* s = new LogState;  // never destroyed: lines may come from exit handlers
    return *s;
}

// One line whatever the message holds: a line break or a control character inside a message
// (a text from the network, a file name) would forge or split lines.
void appendEscaped(std::string& out, std::string_view message) {
    static const char hex[] = "0123456789abcdef";
    for (const char c : message) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += ' ';
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
}

void writeLocked(LogState& s, const std::string& line) {
    if (s.standardError == StandardError::Written) detail::writeStandardError(line);
    if (s.observer) s.observer(std::string_view(line).substr(0, line.size() - 1));
    if (s.file == detail::kNoLogHandle || s.full) return;
    if (s.written + line.size() > kLogFileLimit) {
        s.full = true;
        const std::string last = detail::logTimestamp() +
                                 " log: this file has reached its limit of " +
                                 std::to_string(kLogFileLimit) +
                                 " bytes; later lines go to standard error only\n";
        detail::writeLogTarget(s.file, last);
        return;
    }
    detail::writeLogTarget(s.file, line);
    s.written += line.size();
}

}  // namespace

void logLine(std::string_view area, std::string_view message) {
    std::string line = detail::logTimestamp();
    line += ' ';
    line += area;
    line += ": ";
    appendEscaped(line, message);
    line += '\n';
    LogState& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    writeLocked(s, line);
}

void logf(const char* area, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        logLine(area, format);
        return;
    }
    if (static_cast<std::size_t>(needed) < sizeof small) {
        va_end(again);
        logLine(area, std::string_view(small, static_cast<std::size_t>(needed)));
        return;
    }
    std::string large(static_cast<std::size_t>(needed) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    large.resize(static_cast<std::size_t>(needed));
    logLine(area, large);
}

std::string logText(const Text& text, std::size_t limit) {
    const std::string utf8 = text.toUtf8();
    std::size_t characters = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Count lead bytes only, so that a cut never splits a character.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (characters == limit) {
            return utf8.substr(0, i) + "... (" + std::to_string(text.size()) + " bytes)";
        }
        ++characters;
    }
    return utf8;
}

std::optional<std::string> openLogFile(std::string_view program) {
    std::string reasons;
    for (const std::string& folder : detail::logFolderCandidates()) {
        std::string whyNot;
        if (!detail::prepareLogFolder(folder, whyNot)) {
            reasons += "; " + folder + ": " + whyNot;
            continue;
        }
        const std::string prefix = std::string(program) + "-";
        const std::string path = detail::logPathIn(
            folder, prefix + detail::logFileStamp() + "-" +
                        std::to_string(detail::currentProcessId()) + ".log");
        const detail::LogHandle handle = detail::openLogTarget(path, whyNot);
        if (handle == detail::kNoLogHandle) {
            reasons += "; " + path + ": " + whyNot;
            continue;
        }
        // The oldest runs go first; this run's file is the newest and always stays.
        std::vector<std::string> files = detail::logFilesIn(folder, prefix);
        for (std::size_t i = 0; i + kLogFilesKept < files.size(); ++i) {
            if (files[i] != path) detail::removeLogFile(files[i]);
        }
        LogState& s = state();
        {
            const std::lock_guard<std::mutex> lock(s.mutex);
            if (s.file != detail::kNoLogHandle) detail::closeLogTarget(s.file);
            s.file = handle;
            s.path = path;
            s.written = 0;
            s.full = false;
        }
        return path;
    }
    logf("log", "no log file: no folder could take it%s", reasons.c_str());
    return std::nullopt;
}

std::string logFilePath() {
    LogState& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.path;
}

void closeLogFile() {
    LogState& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file != detail::kNoLogHandle) detail::closeLogTarget(s.file);
    s.file = detail::kNoLogHandle;
    s.path.clear();
}

std::string logFolderDescription() {
    std::string text;
    for (const std::string& folder : detail::logFolderCandidates()) {
        if (!text.empty()) text += ", else ";
        text += folder;
    }
    return text;
}

void setLogObserver(LogObserver observer, StandardError standardError) {
    LogState& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.observer = std::move(observer);
    s.standardError = s.observer ? standardError : StandardError::Written;
}

}  // namespace exam
