// How many bytes this process's own connections have written, by the kernel's count (Linux's
// TCP_INFO and /proc/self/fd): Linux by nature, so only Linux's tests read it.
#pragma once

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace peer {

// What one connection of this process has written so far, by the kernel's count: what the
// peer acknowledged plus what still waits in the send queue, so bytes count from the moment the
// system took them. `writable`: the socket would now wake a notifier waiting to write.
struct Written {
    std::uint64_t bytes = 0;
    bool writable = false;
};

// Every connection of this process whose local port is `port` (those a listener accepted),
// keyed by the peer's port.
inline std::map<std::uint16_t, Written> writtenFrom(std::uint16_t port) {
    std::map<std::uint16_t, Written> written;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in local{}, remote{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
            continue;
        }
        size = sizeof remote;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) continue;
        tcp_info info{};
        socklen_t infoSize = sizeof info;
        int queued = 0;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0 ||
            ::ioctl(fd, SIOCOUTQ, &queued) != 0) {
            continue;
        }
        pollfd out{fd, POLLOUT, 0};
        written[ntohs(remote.sin_port)] = {info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued),
                                           ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT)};
    }
    return written;
}

}  // namespace peer
