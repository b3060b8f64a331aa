// The plain-socket peers with Windows Sockets. The peers' sockets stay blocking; a read that
// must not wait asks select() first.
#include "PlainPeer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace peer {

namespace {

// Windows Sockets must be started once in the process before its first socket.
void startSockets() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

SOCKET native(Handle fd) { return static_cast<SOCKET>(fd); }

Handle newSocket() {
    startSockets();
    return static_cast<Handle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ::inet_addr(ip);
    return a;
}

sockaddr_in localAddress(Handle fd) {
    sockaddr_in a{};
    int size = sizeof a;
    ::getsockname(native(fd), reinterpret_cast<sockaddr*>(&a), &size);
    return a;
}

bool waitFor(Handle fd, bool writing, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(native(fd), &set);
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, writing ? nullptr : &set, writing ? &set : nullptr, nullptr, &limit) > 0;
}

}  // namespace

void closeHandle(Handle handle) { ::closesocket(native(handle)); }

std::uint16_t localPort(Handle fd) { return ntohs(localAddress(fd).sin_port); }

std::string localIdentity(Handle fd) {
    const sockaddr_in a = localAddress(fd);
    const auto* b = reinterpret_cast<const unsigned char*>(&a.sin_addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]) + ":" + std::to_string(ntohs(a.sin_port));
}

Fd listenOn(const char* ip, std::uint16_t port, int backlog, bool reuseAddress) {
    // Windows lets a port be listened on again while its old connections wait in TIME_WAIT
    // without being asked; its SO_REUSEADDR would let two listeners share a port instead.
    (void)reuseAddress;
    Fd fd(newSocket());
    const sockaddr_in a = address(ip, port);
    if (::bind(native(fd.get()), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(native(fd.get()), backlog) != 0) {
        return Fd();
    }
    return fd;
}

std::uint16_t freePort() {
    Fd fd(newSocket());
    const sockaddr_in a = address("0.0.0.0", 0);
    ::bind(native(fd.get()), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return localPort(fd.get());
}

bool waitReadable(Handle fd, int ms) { return waitFor(fd, false, ms); }
bool waitWritable(Handle fd, int ms) { return waitFor(fd, true, ms); }

Fd acceptOne(Handle listener, int ms) {
    if (!waitReadable(listener, ms)) return Fd();
    const SOCKET accepted = ::accept(native(listener), nullptr, nullptr);
    return accepted == INVALID_SOCKET ? Fd() : Fd(static_cast<Handle>(accepted));
}

Fd connectTo(const char* ip, std::uint16_t port, const char* from) {
    Fd fd(newSocket());
    if (from) {
        const sockaddr_in local = address(from, 0);
        ::bind(native(fd.get()), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    const sockaddr_in a = address(ip, port);
    if (::connect(native(fd.get()), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return Fd();
    }
    return fd;
}

bool writeAll(Handle fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
        const int sent = ::send(native(fd), bytes.data(), piece, 0);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

long receiveSome(Handle fd, char* buffer, std::size_t size) {
    return ::recv(native(fd), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
}

bool readNow(Handle fd, std::string& into) {
    char buffer[65536];
    while (waitReadable(fd, 0)) {
        const int got = ::recv(native(fd), buffer, sizeof buffer, 0);
        if (got <= 0) return true;
        into.append(buffer, static_cast<std::size_t>(got));
    }
    return false;
}

void shutdownSending(Handle fd) { ::shutdown(native(fd), SD_SEND); }

void resetConnection(Fd& fd) {
    const linger hard{1, 0};
    ::setsockopt(native(fd.get()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                 sizeof hard);
    fd.reset();
}

int refusedError() { return WSAECONNREFUSED; }
int timedOutError() { return WSAETIMEDOUT; }
std::string addressInUseText() {
    return "Only one usage of each socket address (protocol/network address/port) is normally "
           "permitted (error 10048)";
}

bool resolvesLocalhost() {
    startSockets();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
    ::freeaddrinfo(found);
    return true;
}

}  // namespace peer
