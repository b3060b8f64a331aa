// The readiness check's view of the clock on Linux: the kernel's own word on whether a time
// service keeps the clock (adjtimex, read only), the time services configured (chrony,
// systemd-timesyncd, ntpd) and the servers they name, and the clock's offset against the first
// of those servers that answers (TimeServerQuery.cpp). Every seat starts the exam by its own
// clock, so a clock that is off starts its seat early or late.
//
// Only servers written in the configuration files are asked; a service's built-in defaults are
// reported, never asked.
#include <sys/timex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "ui/ReadinessProbe.h"

namespace exam::readiness {
namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream stream(line.substr(0, line.find('#')));
    std::vector<std::string> result;
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    if (const auto contents = readRootFile(path)) {
        std::istringstream stream(*contents);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
    }
    return lines;
}

// A file pattern of chrony's include and confdir lines: a path, or a folder with "*.suffix".
std::vector<std::string> filesOfPattern(const std::string& pattern) {
    const auto slash = pattern.rfind('/');
    const std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (name.size() > 1 && name[0] == '*' && name.find('*', 1) == std::string::npos) {
        return rootFilesIn(pattern.substr(0, slash), name.substr(1));
    }
    return {pattern};
}

// chrony: server, pool and peer lines, with their "port" option, in the main file and in the
// files its confdir, sourcedir and include lines name.
void readChrony(ClockFacts& facts) {
    for (const char* mainFile : {"/etc/chrony/chrony.conf", "/etc/chrony.conf"}) {
        if (!readRootFile(mainFile)) continue;
        facts.services.push_back(std::string("chrony (") + mainFile + ")");
        std::vector<std::string> files{mainFile};
        for (std::size_t i = 0; i < files.size() && i < 64; ++i) {
            for (const std::string& line : linesOf(files[i])) {
                const std::vector<std::string> w = words(line);
                if (w.size() < 2) continue;
                if (w[0] == "server" || w[0] == "pool" || w[0] == "peer") {
                    TimeServer server{w[1], 123, files[i]};
                    for (std::size_t k = 2; k + 1 < w.size(); ++k) {
                        if (w[k] == "port") server.port = std::atoi(w[k + 1].c_str());
                    }
                    facts.servers.push_back(server);
                } else if (w[0] == "include") {
                    for (const auto& file : filesOfPattern(w[1])) files.push_back(file);
                } else if (w[0] == "confdir" || w[0] == "sourcedir") {
                    for (std::size_t k = 1; k < w.size(); ++k) {
                        for (const auto& file :
                             rootFilesIn(w[k], w[0] == "confdir" ? ".conf" : ".sources")) {
                            files.push_back(file);
                        }
                    }
                }
            }
        }
        return;
    }
}

// systemd-timesyncd: NTP= of [Time] in timesyncd.conf and its drop-in folders; each assignment
// adds to the list and an empty one empties it.
void readTimesyncd(ClockFacts& facts) {
    const std::string mainFile = "/etc/systemd/timesyncd.conf";
    std::map<std::string, std::string> dropIns;
    for (const char* folder : {"/etc/systemd/timesyncd.conf.d", "/run/systemd/timesyncd.conf.d",
                               "/usr/local/lib/systemd/timesyncd.conf.d",
                               "/usr/lib/systemd/timesyncd.conf.d"}) {
        for (const std::string& path : rootFilesIn(folder, ".conf")) {
            dropIns.emplace(path.substr(path.rfind('/') + 1), path);
        }
    }
    const bool installed = readRootFile(mainFile).has_value();
    if (!installed && dropIns.empty()) return;
    facts.services.push_back("systemd-timesyncd (" + mainFile + ")");
    std::vector<std::string> files{mainFile};
    for (const auto& [name, path] : dropIns) files.push_back(path);
    std::vector<TimeServer> servers;
    bool fallbackSet = false;
    for (const std::string& file : files) {
        bool inTime = false;
        for (const std::string& raw : linesOf(file)) {
            const std::string line = raw.substr(0, raw.find_first_of("#;"));
            const auto first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos) continue;
            if (line[first] == '[') {
                inTime = line.compare(first, 6, "[Time]") == 0;
                continue;
            }
            const auto equals = line.find('=');
            if (!inTime || equals == std::string::npos) continue;
            const std::vector<std::string> key = words(line.substr(0, equals));
            if (key.size() != 1) continue;
            const std::vector<std::string> names = words(line.substr(equals + 1));
            if (key[0] == "NTP") {
                if (names.empty()) servers.clear();
                for (const auto& name : names) servers.push_back({name, 123, file});
            } else if (key[0] == "FallbackNTP") {
                fallbackSet = true;
                for (const auto& name : names) servers.push_back({name, 123, file});
            }
        }
    }
    if (servers.empty() && !fallbackSet) {
        facts.note = "systemd-timesyncd (" + mainFile + ") names no server (NTP= is not set): "
                     "it would use its built-in servers, which this check does not ask";
    }
    facts.servers.insert(facts.servers.end(), servers.begin(), servers.end());
}

// ntpd (ntpsec or the classic one): server, pool and peer lines.
void readNtpd(ClockFacts& facts) {
    for (const char* file : {"/etc/ntpsec/ntp.conf", "/etc/ntp.conf"}) {
        if (!readRootFile(file)) continue;
        facts.services.push_back(std::string("ntpd (") + file + ")");
        for (const std::string& line : linesOf(file)) {
            const std::vector<std::string> w = words(line);
            if (w.size() >= 2 && (w[0] == "server" || w[0] == "pool" || w[0] == "peer")) {
                facts.servers.push_back({w[1], 123, file});
            }
        }
    }
}

}  // namespace

ClockFacts probeClock() {
    ClockFacts facts;
    facts.servicesLookedFor = "chrony, systemd-timesyncd or ntpd";
    timex state{};  // modes 0: read only, allowed to everyone
    const int status = ::adjtimex(&state);
    if (status < 0) {
        facts.status = std::string("cannot read the kernel's clock status (adjtimex: ") +
                       std::strerror(errno) + ")";
    } else {
        facts.kernelKnown = true;
        facts.synchronised = status != TIME_ERROR && !(state.status & STA_UNSYNC);
        facts.maxErrorMicroseconds = state.maxerror;
        char bound[32];
        std::snprintf(bound, sizeof bound, "%.3f", double(state.maxerror) / 1e6);
        facts.status = facts.synchronised
                           ? std::string("synchronised (the kernel's error bound ") + bound + " s)"
                           : "not synchronised: the kernel says no time service keeps this "
                             "clock, so this seat may start early or late";
    }
    readChrony(facts);
    readTimesyncd(facts);
    readNtpd(facts);
    measureOffset(facts);
    return facts;
}

}  // namespace exam::readiness
