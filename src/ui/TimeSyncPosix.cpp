// The readiness check's view of the clock on Linux: the kernel's own word on whether a time
// service keeps the clock (adjtimex, read only), the time services configured (chrony,
// systemd-timesyncd, ntpd) and the servers they name, and the clock's offset against the first
// of those servers that answers a single SNTP query. Every seat starts the exam by its own
// clock, so a clock that is off starts its seat early or late.
//
// Only servers written in the configuration files are asked; a service's built-in defaults are
// reported, never asked. Host names are looked up on a thread of their own so that a name
// service that does not answer costs the check at most kLookUpLimit.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "ui/ReadinessProbe.h"

namespace exam::readiness {
namespace {

constexpr auto kLookUpLimit = std::chrono::seconds(2);
constexpr int kAnswerLimitMs = 1000;
constexpr std::size_t kServersAsked = 3;
// Seconds from 1900-01-01 (NTP's era 0) to 1970-01-01.
constexpr std::uint64_t kNtpEpochOffset = 2208988800u;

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

// The first address of `host`, looked up on a thread of its own: a name service that does not
// answer must not hold the check for the resolver's whole time-out. A lookup that outlives the
// limit is left to finish on its own.
std::optional<sockaddr_storage> lookUp(const TimeServer& server, socklen_t& length,
                                       std::string& problem) {
    struct Answer {
        std::optional<sockaddr_storage> address;
        socklen_t length = 0;
        std::string problem;
    };
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> future = promise->get_future();
    std::thread([promise, host = server.host, port = std::to_string(server.port)] {
        Answer answer;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (status != 0 || !found) {
            answer.problem = ::gai_strerror(status);
        } else {
            sockaddr_storage address{};
            std::memcpy(&address, found->ai_addr, found->ai_addrlen);
            answer.address = address;
            answer.length = found->ai_addrlen;
        }
        if (found) ::freeaddrinfo(found);
        promise->set_value(answer);
    }).detach();
    if (future.wait_for(kLookUpLimit) != std::future_status::ready) {
        problem = "the name service gave no address within 2 s";
        return {};
    }
    Answer answer = future.get();
    problem = answer.problem;
    length = answer.length;
    return answer.address;
}

double nowSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void putTimestamp(unsigned char* at, double unixSeconds) {
    const double ntp = unixSeconds + double(kNtpEpochOffset);
    const auto seconds = std::uint32_t(std::uint64_t(ntp));
    const auto fraction = std::uint32_t((ntp - std::floor(ntp)) * 4294967296.0);
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
        at[4 + i] = static_cast<unsigned char>(fraction >> (24 - 8 * i));
    }
}

double getTimestamp(const unsigned char* at) {
    std::uint32_t seconds = 0, fraction = 0;
    for (int i = 0; i < 4; ++i) {
        seconds = (seconds << 8) | at[i];
        fraction = (fraction << 8) | at[4 + i];
    }
    // Era 0 ends in 2036; a timestamp below 1970 belongs to era 1.
    std::uint64_t whole = seconds;
    if (whole < kNtpEpochOffset) whole += std::uint64_t(1) << 32;
    return double(whole - kNtpEpochOffset) + double(fraction) / 4294967296.0;
}

// One SNTP exchange (RFC 4330): the offset of the server's clock from this one, in seconds.
std::optional<double> askServer(const TimeServer& server, std::string& problem) {
    socklen_t length = 0;
    const auto address = lookUp(server, length, problem);
    if (!address) return {};
    const int fd = ::socket(address->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        problem = std::strerror(errno);
        return {};
    }
    std::optional<double> offset;
    unsigned char request[48] = {};
    request[0] = (4 << 3) | 3;  // no leap warning, version 4, client
    const double sent = nowSeconds();
    putTimestamp(request + 40, sent);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), length) != 0 ||
        ::send(fd, request, sizeof request, 0) != ssize_t(sizeof request)) {
        problem = std::strerror(errno);
        ::close(fd);
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
    problem = "no answer within 1 s";
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0) break;
        unsigned char reply[68] = {};
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        const double received = nowSeconds();
        if (got < 0) {
            problem = std::strerror(errno);  // e.g. a refusal the system reported for the port
            break;
        }
        // Only the answer to this request counts: a server's reply, carrying the request's
        // transmit time as its origin, from a server that is itself synchronised.
        if (got < 48 || (reply[0] & 7) != 4 || std::memcmp(reply + 24, request + 40, 8) != 0) continue;
        if ((reply[0] >> 6) == 3 || reply[1] == 0 || reply[1] > 15) {
            problem = "the server says its own clock is not synchronised";
            break;
        }
        const double serverReceived = getTimestamp(reply + 32);
        const double serverSent = getTimestamp(reply + 40);
        offset = ((serverReceived - sent) + (serverSent - received)) / 2;
        problem.clear();
        break;
    }
    ::close(fd);
    return offset;
}

}  // namespace

ClockFacts probeClock() {
    ClockFacts facts;
    timex state{};  // modes 0: read only, allowed to everyone
    const int status = ::adjtimex(&state);
    if (status < 0) {
        facts.kernelProblem = std::string("adjtimex: ") + std::strerror(errno);
    } else {
        facts.kernelKnown = true;
        facts.synchronised = status != TIME_ERROR && !(state.status & STA_UNSYNC);
        facts.maxErrorMicroseconds = state.maxerror;
    }
    readChrony(facts);
    readTimesyncd(facts);
    readNtpd(facts);
    std::vector<std::string> asked;
    for (const TimeServer& server : facts.servers) {
        const std::string name = server.host + ":" + std::to_string(server.port);
        if (std::find(asked.begin(), asked.end(), name) != asked.end()) continue;
        if (asked.size() == kServersAsked) break;
        asked.push_back(name);
        std::string problem;
        if (const auto offset = askServer(server, problem)) {
            facts.offsetSeconds = offset;
            facts.offsetServer = server.port == 123 ? server.host : name;
            facts.queryProblem.clear();
            break;
        }
        if (!facts.queryProblem.empty()) facts.queryProblem += "; ";
        facts.queryProblem += (server.port == 123 ? server.host : name) + ": " + problem;
    }
    return facts;
}

}  // namespace exam::readiness
