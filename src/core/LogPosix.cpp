// The log's platform half on Unix-like systems: local time from localtime_r, the folders of the
// file system hierarchy standard and the XDG base directories, and files written with plain
// write calls on a descriptor opened for appending.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/Log.h"

namespace exam::detail {
namespace {

std::tm localNow(long* milliseconds) {
    const auto now = std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    if (milliseconds) {
        *milliseconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
        if (*milliseconds < 0) *milliseconds += 1000;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

bool makeFolders(const std::string& folder) {
    std::string path;
    std::size_t from = 0;
    while (from <= folder.size()) {
        const std::size_t slash = folder.find('/', from);
        const std::size_t end = slash == std::string::npos ? folder.size() : slash;
        path = folder.substr(0, end);
        from = end + 1;
        if (path.empty()) continue;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string logTimestamp() {
    long ms = 0;
    const std::tm t = localNow(&ms);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    return text;
}

std::string logFileStamp() {
    const std::tm t = localNow(nullptr);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

long currentProcessId() { return static_cast<long>(::getpid()); }

std::vector<std::string> logFolderCandidates() {
    std::vector<std::string> folders;
    const char* moved = std::getenv(LogFolderVariable);
    if (moved && *moved) {
        // Set on purpose: that folder or none, so that a test or an operator never finds the
        // lines somewhere else.
        folders.push_back(moved);
        return folders;
    }
    folders.push_back("/var/log/examclient");
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state && *state == '/') {
        folders.push_back(std::string(state) + "/examclient");
    } else if (home && *home) {
        folders.push_back(std::string(home) + "/.local/state/examclient");
    }
    return folders;
}

bool prepareLogFolder(const std::string& folder, std::string& whyNot) {
    if (!makeFolders(folder)) {
        whyNot = std::strerror(errno);
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        whyNot = std::strerror(errno);
        return false;
    }
    return true;
}

std::string logPathIn(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

LogHandle openLogTarget(const std::string& path, std::string& whyNot) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                          0644);
    if (fd < 0) whyNot = std::strerror(errno);
    return fd < 0 ? kNoLogHandle : static_cast<LogHandle>(fd);
}

namespace {
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk or a closed descriptor: the line is lost, not retried
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void writeLogTarget(LogHandle handle, std::string_view bytes) {
    writeAll(static_cast<int>(handle), bytes);
}

void closeLogTarget(LogHandle handle) { ::close(static_cast<int>(handle)); }

void writeStandardError(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

std::vector<std::string> logFilesIn(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix) && name.ends_with(".log")) names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = folder + "/" + name;
    return names;
}

void removeLogFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace exam::detail
