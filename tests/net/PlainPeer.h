// The far ends of the transport tests, written with the system's plain sockets (BSD sockets on
// POSIX, Windows Sockets on Windows: PlainPeerPosix.cpp, PlainPeerWin32.cpp), so that the
// system's own classes are checked against something that is not themselves. Blocking calls wait
// at most a few seconds, so a fault fails a test instead of stalling it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/EventLoop.h"

namespace peer {

constexpr int kWatchdogMs = 10000;

// A socket of the system: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using Handle = std::uintptr_t;
constexpr Handle kNoHandle = ~Handle(0);
#else
using Handle = int;
constexpr Handle kNoHandle = -1;
#endif

void closeHandle(Handle handle);

// An owned socket.
class Fd {
public:
    Fd() = default;
    explicit Fd(Handle fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, kNoHandle)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, kNoHandle);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ != kNoHandle) closeHandle(fd_);
        fd_ = kNoHandle;
    }
    Handle get() const { return fd_; }
    bool valid() const { return fd_ != kNoHandle; }

private:
    Handle fd_ = kNoHandle;
};

std::uint16_t localPort(Handle fd);

// "a.b.c.d:port" of the local end of `fd`: what a listener names this peer.
std::string localIdentity(Handle fd);

// A listening socket on ip:port (port 0: an ephemeral one); invalid when the bind fails.
// `reuseAddress`: the port may be taken while old connections of it wait out TIME_WAIT (a
// fixed port that test after test listens on).
Fd listenOn(const char* ip, std::uint16_t port = 0, int backlog = 16, bool reuseAddress = false);

// A port that nothing uses at the moment (taken from the system and given back).
std::uint16_t freePort();

// True once `fd` can be read (or accepted from) / written without waiting, within `ms`.
bool waitReadable(Handle fd, int ms = kWatchdogMs);
bool waitWritable(Handle fd, int ms = kWatchdogMs);

// The next connection of `listener`; invalid when none comes within `ms`.
Fd acceptOne(Handle listener, int ms = kWatchdogMs);

// A blocking connect (a listener's system completes it without the listener's help), from
// `from` when given.
Fd connectTo(const char* ip, std::uint16_t port, const char* from = nullptr);

bool writeAll(Handle fd, std::string_view bytes);

// One blocking receive into `buffer`: the bytes read, 0 at the end of the stream, below 0 on
// an error.
long receiveSome(Handle fd, char* buffer, std::size_t size);

// Appends what can be read without waiting; true once the peer has closed (or reset).
bool readNow(Handle fd, std::string& into);

// Done sending, still reading (a half close).
void shutdownSending(Handle fd);

// Closes with a reset instead of an orderly close.
void resetConnection(Fd& fd);

// The system's error codes for a connect that was refused and for one that was never answered,
// as its socket functions report them.
int refusedError();
int timedOutError();
// The system's wording of "the address is in use" in the transport's log lines.
std::string addressInUseText();

// True when the system's own resolver finds an IPv4 address for "localhost".
bool resolvesLocalhost();

// Reads until the peer closes; false when it does not within the watchdog.
inline bool readToEnd(Handle fd, std::string& into, int ms = kWatchdogMs) {
    for (;;) {
        if (readNow(fd, into)) return true;
        if (!waitReadable(fd, ms)) return false;
    }
}

// Reads while the event loop keeps running (the sender side needs it to write what it queued)
// until `atLeast` bytes are in; false when they are not within the watchdog.
inline bool readWhileLooping(Handle fd, std::string& into, std::size_t atLeast) {
    return exam::eventLoop().runUntil(
        [&] {
            readNow(fd, into);
            return into.size() >= atLeast;
        },
        std::chrono::milliseconds(kWatchdogMs));
}

// Test data in which a lost, doubled or swapped piece shows: byte i depends on i's block number.
inline char patternByte(std::size_t i) {
    return static_cast<char>((i * 2654435761u >> 13) ^ (i >> 16));
}
inline std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = patternByte(i);
    return bytes;
}

// Reads `fd` on its own thread, slowly (a pause after every piece), checks every byte against
// pattern() and stops after `expected` bytes, at the end of the stream or after the watchdog.
class SlowReader {
public:
    SlowReader(Fd fd, std::size_t expected, std::size_t piece, int pauseMs)
        : fd_(std::move(fd)),
          thread_([this, expected, piece, pauseMs] { run(expected, piece, pauseMs); }) {}
    ~SlowReader() { thread_.join(); }
    std::size_t received() const { return received_.load(); }
    bool identical() const { return identical_.load(); }
    bool finished() const { return finished_.load(); }

private:
    void run(std::size_t expected, std::size_t piece, int pauseMs) {
        std::string buffer(piece, '\0');
        while (received_.load() < expected) {
            if (!waitReadable(fd_.get())) break;
            const long got = receiveSome(fd_.get(), buffer.data(), piece);
            if (got <= 0) break;
            const std::size_t at = received_.load();
            for (long i = 0; i < got; ++i) {
                if (buffer[static_cast<std::size_t>(i)] != patternByte(at + i)) identical_ = false;
            }
            received_ += static_cast<std::size_t>(got);
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        finished_ = true;
    }

    Fd fd_;
    std::atomic<std::size_t> received_{0};
    std::atomic<bool> identical_{true};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace peer
