// The plain-socket peers with BSD sockets (POSIX).
#include "PlainPeer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace peer {

namespace {

sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

sockaddr_in localAddress(Handle fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return a;
}

bool waitFor(Handle fd, short events, int ms) {
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, ms) > 0;
}

}  // namespace

void closeHandle(Handle handle) { ::close(handle); }

std::uint16_t localPort(Handle fd) { return ntohs(localAddress(fd).sin_port); }

std::string localIdentity(Handle fd) {
    const sockaddr_in a = localAddress(fd);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

Fd listenOn(const char* ip, std::uint16_t port, int backlog, bool reuseAddress) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (reuseAddress) {
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    const sockaddr_in a = address(ip, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        return Fd();
    }
    return fd;
}

std::uint16_t freePort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = address("0.0.0.0", 0);
    ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return localPort(fd.get());
}

bool waitReadable(Handle fd, int ms) { return waitFor(fd, POLLIN, ms); }
bool waitWritable(Handle fd, int ms) { return waitFor(fd, POLLOUT, ms); }

Fd acceptOne(Handle listener, int ms) {
    if (!waitReadable(listener, ms)) return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

Fd connectTo(const char* ip, std::uint16_t port, const char* from) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (from) {
        const sockaddr_in local = address(from, 0);
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    const sockaddr_in a = address(ip, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
    return fd;
}

bool writeAll(Handle fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

long receiveSome(Handle fd, char* buffer, std::size_t size) { return ::recv(fd, buffer, size, 0); }

bool readNow(Handle fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

void shutdownSending(Handle fd) { ::shutdown(fd, SHUT_WR); }

void resetConnection(Fd& fd) {
    const linger hard{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd.reset();
}

int refusedError() { return ECONNREFUSED; }
int timedOutError() { return ETIMEDOUT; }
std::string addressInUseText() { return "Address already in use"; }

bool resolvesLocalhost() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
    ::freeaddrinfo(found);
    return true;
}

}  // namespace peer
