// The clock's offset against the time servers that the computer's time service names: a single
// SNTP query (RFC 4330) to each in turn, at most three of them, until one answers. Shared by the
// platforms' probeClock.
//
// Host names are looked up on a thread of their own so that a name service that does not answer
// costs the check at most kLookUpLimit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "net/Socket.h"
#include "ui/ReadinessProbe.h"

namespace exam::readiness {
namespace {

constexpr auto kLookUpLimit = std::chrono::seconds(2);
constexpr auto kAnswerLimit = std::chrono::milliseconds(1000);
constexpr std::size_t kServersAsked = 3;
// Seconds from 1900-01-01 (NTP's era 0) to 1970-01-01.
constexpr std::uint64_t kNtpEpochOffset = 2208988800u;

// The IPv4 address of `host`, looked up on a thread of its own. A lookup that outlives the limit
// is left to finish on its own.
std::optional<std::uint32_t> lookUp(const std::string& host, std::string& problem) {
    auto promise = std::make_shared<std::promise<std::optional<std::uint32_t>>>();
    auto future = promise->get_future();
    std::thread([promise, host] { promise->set_value(socket::resolveIpv4(host.c_str())); }).detach();
    if (future.wait_for(kLookUpLimit) != std::future_status::ready) {
        problem = "the name service gave no address within 2 s";
        return {};
    }
    const auto address = future.get();
    if (!address) problem = "no IPv4 address found for it";
    return address;
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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

// One SNTP exchange: the offset of the server's clock from this one, in seconds.
std::optional<double> askServer(const TimeServer& server, std::string& problem) {
    const auto address = lookUp(server.host, problem);
    if (!address) return {};
    int error = 0;
    const socket::Handle handle = socket::openDatagram({*address, std::uint16_t(server.port)}, &error);
    if (handle == socket::kNoHandle) {
        problem = socket::errorText(error);
        return {};
    }
    std::optional<double> offset;
    unsigned char request[48] = {};
    request[0] = (4 << 3) | 3;  // no leap warning, version 4, client
    const double sent = nowSeconds();
    putTimestamp(request + 40, sent);
    const socket::IoResult out =
        socket::sendSome(handle, reinterpret_cast<const char*>(request), sizeof request);
    if (out.status != socket::IoResult::Done || out.count != sizeof request) {
        problem = socket::errorText(out.error);
        socket::closeHandle(handle);
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    problem = "no answer within 1 s";
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !socket::waitReadable(handle, left)) break;
        unsigned char reply[68] = {};
        const socket::IoResult in =
            socket::receive(handle, reinterpret_cast<char*>(reply), sizeof reply);
        const double received = nowSeconds();
        if (in.status == socket::IoResult::Failed) {
            problem = socket::errorText(in.error);  // e.g. a refusal the system reported for the port
            break;
        }
        // Only the answer to this request counts: a server's reply, carrying the request's
        // transmit time as its origin, from a server that is itself synchronised.
        if (in.status != socket::IoResult::Done || in.count < 48 || (reply[0] & 7) != 4 ||
            std::memcmp(reply + 24, request + 40, 8) != 0) {
            continue;
        }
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
    socket::closeHandle(handle);
    return offset;
}

}  // namespace

void measureOffset(ClockFacts& facts) {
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
}

}  // namespace exam::readiness
