// The readiness check's facts from a POSIX system (Linux): files under the check root, the
// kernel's SysRq setting and the sysctl files that set it at start-up, free space, the host name.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ui/ReadinessProbe.h"

namespace exam::readiness {
namespace {

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::optional<long> readNumber(const std::string& text) {
    const std::string value = trim(text);
    if (value.empty()) return {};
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return {};
    return number;
}

// The sysctl files in the order in which systemd-sysctl and `sysctl --system` apply them: every
// *.conf of the four folders by file name (a name in an earlier folder hides the same name in a
// later one), then /etc/sysctl.conf unless one of them is that file under another name (Debian's
// 99-sysctl.conf link).
std::vector<std::string> sysctlFiles() {
    std::map<std::string, std::string> byName;
    for (const char* folder :
         {"/etc/sysctl.d", "/run/sysctl.d", "/usr/local/lib/sysctl.d", "/usr/lib/sysctl.d"}) {
        for (const std::string& path : rootFilesIn(folder, ".conf")) {
            byName.emplace(std::filesystem::path(path).filename().string(), path);
        }
    }
    std::vector<std::string> files;
    std::error_code error;
    const std::string mainFile = "/etc/sysctl.conf";
    bool mainListed = false;
    for (const auto& [name, path] : byName) {
        files.push_back(path);
        mainListed = mainListed ||
                     std::filesystem::equivalent(underRoot(path), underRoot(mainFile), error);
    }
    if (!mainListed) files.push_back(mainFile);
    return files;
}

}  // namespace

std::string checkRoot() {
    const char* root = std::getenv(CheckRootVariable);
    if (!root || !*root) return {};
    std::string folder = root;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder == "/" ? std::string() : folder;
}

std::string underRoot(const std::string& path) { return checkRoot() + path; }

std::optional<std::string> readRootFile(const std::string& path, std::string* problem) {
    const std::string full = underRoot(path);
    std::ifstream file(full, std::ios::binary);
    if (!file) {
        if (problem) *problem = errno == ENOENT ? std::string() : std::strerror(errno);
        return {};
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) {
        if (problem) *problem = std::strerror(errno);
        return {};
    }
    return contents.str();
}

std::vector<std::string> rootFilesIn(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(underRoot(folder), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(),
                                                        suffix) == 0 &&
            entry.is_regular_file(error)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(folder + "/" + name);
    return paths;
}

SysrqFacts probeSysrq() {
    SysrqFacts facts;
    std::string problem;
    if (const auto value = readRootFile("/proc/sys/kernel/sysrq", &problem)) {
        facts.present = true;
        facts.running = readNumber(*value);
        if (!facts.running) facts.problem = "/proc/sys/kernel/sysrq holds \"" + trim(*value) + "\"";
    } else if (!problem.empty()) {
        facts.present = true;
        facts.problem = "/proc/sys/kernel/sysrq: " + problem;
    }
    if (const auto commandLine = readRootFile("/proc/cmdline")) {
        std::istringstream words(*commandLine);
        for (std::string word; words >> word;) {
            if (word == "sysrq_always_enabled" ||
                (word.rfind("sysrq_always_enabled=", 0) == 0 && word != "sysrq_always_enabled=0")) {
                facts.alwaysEnabled = true;
            }
        }
    }
    for (const std::string& path : sysctlFiles()) {
        const auto contents = readRootFile(path);
        if (!contents) continue;
        std::istringstream lines(*contents);
        for (std::string line; std::getline(lines, line);) {
            std::string text = trim(line);
            if (text.empty() || text[0] == '#' || text[0] == ';') continue;
            if (text[0] == '-') text.erase(0, 1);
            const auto equals = text.find('=');
            if (equals == std::string::npos) continue;
            std::string key = trim(std::string_view(text).substr(0, equals));
            std::replace(key.begin(), key.end(), '/', '.');
            if (key != "kernel.sysrq") continue;
            if (const auto value = readNumber(text.substr(equals + 1))) {
                facts.configured = value;
                facts.configuredIn = path;
            }
        }
    }
    return facts;
}

FolderSpace probeFolderSpace(const std::string& folder) {
    FolderSpace space;
    space.folder = folder;
    // A folder that does not exist yet is made by the client when it needs it: what counts then
    // is the nearest folder above it that exists.
    std::filesystem::path path = std::filesystem::absolute(folder);
    std::error_code error;
    while (!std::filesystem::is_directory(path, error) && path.has_parent_path() &&
           path.parent_path() != path) {
        path = path.parent_path();
    }
    space.measuredAt = path.string();
    struct statvfs stats {};
    if (::statvfs(space.measuredAt.c_str(), &stats) != 0) {
        space.problem = std::string(std::strerror(errno));
        return space;
    }
    space.known = true;
    space.freeBytes = std::uint64_t(stats.f_bavail) * stats.f_frsize;
    space.writable = ::access(space.measuredAt.c_str(), W_OK | X_OK) == 0;
    if (!space.writable) space.problem = std::strerror(errno);
    return space;
}

std::string currentFolder() {
    std::error_code error;
    const auto path = std::filesystem::current_path(error);
    return error ? std::string(".") : path.string();
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "(unknown)";
    return name;
}

}  // namespace exam::readiness
