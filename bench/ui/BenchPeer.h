// Plain-socket peers of the console benchmarks: a receiver that notes when each connection
// arrives (the start and end reports), and a reader that takes a stream of known length.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline int listenOn(const char* ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = address(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connectTo(const char* ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address(ip, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Accepts on its own thread and notes the wall-clock time of every connection.
class ArrivalLog {
public:
    ArrivalLog(const char* ip, std::uint16_t port) : fd_(listenOn(ip, port)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) continue;
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                times_.push_back(std::chrono::system_clock::now());
                clients_.push_back(client);
            }
        });
    }
    ~ArrivalLog() {
        stop_ = true;
        thread_.join();
        for (int c : clients_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    std::vector<std::chrono::system_clock::time_point> times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::chrono::system_clock::time_point> times_;
    std::vector<int> clients_;
    std::thread thread_;
};

// Runs the Qt loop until `done` holds or `limit` passes; false on the time-out. The loop is a
// QEventLoop of its own, run as the client runs its loops: it sleeps while nothing is due, and
// `done` is asked every 5 ms.
inline bool loopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    QDeadlineTimer deadline(limit);
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || deadline.hasExpired()) loop.quit();
    });
    check.start(5);
    loop.exec();
    return done();
}

}  // namespace bench
