// Windows Sockets behind Socket.h.
//
// Windows Sockets must be started once per process (WSAStartup); the first call that needs them
// starts version 2.2, and a failed start makes every socket call fail, as networkReady says.
// Sockets are not inherited by programs the client starts (WSA_FLAG_NO_HANDLE_INHERIT).
//
// Listening takes the port exclusively (SO_EXCLUSIVEADDRUSE): no other socket, of this program
// or another, can bind the same port while the listener has it, not even one that asks for
// address reuse, which a plain Windows bind would let it do. A port whose old connections only
// linger in TIME_WAIT can still be listened on, as with a plain bind. (SO_REUSEADDR, which Linux
// needs for that, would on Windows let a second program take the port over.)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "core/SystemError.h"
#include "net/Socket.h"

namespace exam::socket {
namespace {

bool started() {
    static const bool ready = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

sockaddr_in toSockaddr(Endpoint endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

SOCKET toSocket(Handle handle) { return static_cast<SOCKET>(handle); }

Handle toHandle(SOCKET s) { return s == INVALID_SOCKET ? kNoHandle : static_cast<Handle>(s); }

bool setNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

SOCKET newStreamSocket() {
    if (!started()) return INVALID_SOCKET;
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
    if (!setNonBlocking(s)) {
        const int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return s;
}

int lastError() { return started() ? WSAGetLastError() : WSANOTINITIALISED; }

// select() on one socket, resumed until `limit` has passed in all. Writable or failed both end
// the wait: a refused connect shows in the exception set, with its reason in SO_ERROR.
bool waitFor(SOCKET s, bool writable, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        const long long wait = left.count() < 0 ? 0 : left.count();
        timeval timeout{};
        timeout.tv_sec = static_cast<long>(std::min<long long>(wait / 1000000, LONG_MAX));
        timeout.tv_usec = static_cast<long>(wait % 1000000);
        fd_set ready;
        fd_set failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(s, &ready);
        FD_SET(s, &failed);
        const int count = writable ? select(0, nullptr, &ready, &failed, &timeout)
                                   : select(0, &ready, nullptr, &failed, &timeout);
        if (count > 0) return true;
        if (count == 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        if (WSAGetLastError() != WSAEINTR) return false;
    }
}

}  // namespace

bool networkReady() { return started(); }

std::optional<std::uint32_t> resolveIpv4(const char* host) {
    if (!started()) return {};
    in_addr numeric{};
    if (inet_pton(AF_INET, host, &numeric) == 1) return ntohl(numeric.s_addr);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr) return {};
    const auto* first = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
    const std::uint32_t address = ntohl(first->sin_addr.s_addr);
    freeaddrinfo(answer);
    return address;
}

// A non-blocking connect and a wait for its outcome: the limit holds even where the system's own
// time-out is longer (21 seconds on Windows, with its retries).
Handle connectTo(Endpoint peer, std::chrono::milliseconds limit, int* error) {
    const SOCKET s = newStreamSocket();
    if (s == INVALID_SOCKET) {
        if (error) *error = lastError();
        return kNoHandle;
    }
    int failure = 0;
    const sockaddr_in address = toSockaddr(peer);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        failure = WSAGetLastError();
        if (failure == WSAEWOULDBLOCK) {
            failure = 0;
            if (!waitFor(s, true, limit)) {
                failure = WSAETIMEDOUT;
            } else {
                int size = sizeof failure;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure),
                               &size) != 0) {
                    failure = WSAGetLastError();
                }
            }
        }
    }
    if (failure != 0) {
        closesocket(s);
        if (error) *error = failure;
        return kNoHandle;
    }
    return toHandle(s);
}

Handle listenOn(std::uint16_t port, int* error) {
    const SOCKET s = newStreamSocket();
    if (s == INVALID_SOCKET) {
        if (error) *error = lastError();
        return kNoHandle;
    }
    const BOOL exclusive = TRUE;
    const sockaddr_in address = toSockaddr({INADDR_ANY, port});
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, SOMAXCONN) != 0) {
        if (error) *error = WSAGetLastError();
        closesocket(s);
        return kNoHandle;
    }
    return toHandle(s);
}

// An accepted socket takes the listener's properties, its non-blocking mode included; it is set
// again all the same, since an accepted socket that blocked would stall the one thread. A socket
// that inherited the listener's WSAAsyncSelect is non-blocking already, and Windows may refuse
// any change of the mode then (WSAEINVAL): that refusal is no failure.
Handle acceptOne(Handle listener, bool* wouldBlock) {
    *wouldBlock = false;
    for (;;) {
        const SOCKET s = accept(toSocket(listener), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            if (setNonBlocking(s) || WSAGetLastError() == WSAEINVAL) {
                SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
                return toHandle(s);
            }
            closesocket(s);
            return kNoHandle;
        }
        const int error = WSAGetLastError();
        if (error == WSAEINTR) continue;
        *wouldBlock = error == WSAEWOULDBLOCK;
        return kNoHandle;
    }
}

std::optional<std::size_t> readableCount(Handle handle) {
    u_long count = 0;
    if (ioctlsocket(toSocket(handle), FIONREAD, &count) != 0) return {};
    return static_cast<std::size_t>(count);
}

IoResult receive(Handle handle, char* buffer, std::size_t size) {
    const int piece = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        const int got = recv(toSocket(handle), buffer, piece, 0);
        if (got > 0) return {IoResult::Done, static_cast<std::size_t>(got), 0};
        if (got == 0) return {IoResult::EndOfStream, 0, 0};
        const int error = WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return {IoResult::WouldBlock, 0, 0};
        return {IoResult::Failed, 0, error};
    }
}

// Windows Sockets raise no signal for a peer that has gone; the send fails with an error.
IoResult sendSome(Handle handle, const char* data, std::size_t size) {
    const int piece = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        const int sent = send(toSocket(handle), data, piece, 0);
        if (sent >= 0) return {IoResult::Done, static_cast<std::size_t>(sent), 0};
        const int error = WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return {IoResult::WouldBlock, 0, 0};
        return {IoResult::Failed, 0, error};
    }
}

bool waitWritable(Handle handle, std::chrono::milliseconds limit) {
    return waitFor(toSocket(handle), true, limit);
}

Handle openDatagram(Endpoint peer, int* error) {
    if (!started()) {
        if (error) *error = lastError();
        return kNoHandle;
    }
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT);
    const sockaddr_in address = toSockaddr(peer);
    if (s == INVALID_SOCKET ||
        connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error) *error = WSAGetLastError();
        if (s != INVALID_SOCKET) closesocket(s);
        return kNoHandle;
    }
    return toHandle(s);
}

bool waitReadable(Handle handle, std::chrono::milliseconds limit) {
    return waitFor(toSocket(handle), false, limit);
}

namespace {

// The IPv4 endpoint that getpeername or getsockname reports for the socket, if any.
std::optional<Endpoint> endpointBy(int(WSAAPI* name)(SOCKET, sockaddr*, int*), Handle handle) {
    sockaddr_in address{};
    int size = sizeof address;
    if (name(toSocket(handle), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET) {
        return {};
    }
    return Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

}  // namespace

std::optional<Endpoint> peerEndpoint(Handle handle) { return endpointBy(getpeername, handle); }

std::optional<Endpoint> localEndpoint(Handle handle) { return endpointBy(getsockname, handle); }

void closeHandle(Handle handle) {
    if (handle != kNoHandle) closesocket(toSocket(handle));
}

std::string errorText(int error) { return systemErrorText(static_cast<std::uint32_t>(error)); }

}  // namespace exam::socket
