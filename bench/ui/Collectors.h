// A room of collectors for the console benchmarks: a child process of the benchmark that
// connects N sockets to the collect port at once and reads them all on one thread with poll, as
// collectors on other computers would, without taking the client's thread. It prints one line
// per collector, the bytes it got and their CRC-32.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "BenchPeer.h"

namespace bench {

struct Copy {
    std::uint64_t bytes = 0;
    uLong crc = crc32(0, nullptr, 0);
};

// The child's side: reads `expected` bytes from each of `readers` connections to ip:port.
inline int runCollectors(const char* ip, std::uint16_t port, int readers, std::uint64_t expected) {
    std::vector<pollfd> fds;
    std::vector<Copy> copies(static_cast<std::size_t>(readers));
    for (int i = 0; i < readers; ++i) fds.push_back({connectTo(ip, port), POLLIN, 0});
    std::vector<char> buffer(256 * 1024);
    int open = readers;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), 60000) <= 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                copies[i].crc = crc32(copies[i].crc, reinterpret_cast<const Bytef*>(buffer.data()),
                                      static_cast<uInt>(got));
                copies[i].bytes += static_cast<std::uint64_t>(got);
            }
            if (got == 0 || (got < 0 && errno != EAGAIN) || copies[i].bytes >= expected) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const Copy& c : copies) {
        std::printf("%llu %lu\n", static_cast<unsigned long long>(c.bytes), c.crc);
    }
    return 0;
}

// The peers stand for other computers: a child process that runs them gets a session of its own,
// which Linux schedules as a group of its own (autogroup), so that the peers' work does not count
// against the client's share of the machine as it would within the benchmark's session.
inline void inSessionOfItsOwn(QProcess& child) {
    child.setChildProcessModifier([] { ::setsid(); });
}

// The benchmark's side: runs the child (`--collectors ip port readers expected`) while the Qt
// loop goes on; returns the seconds until the last collector had all bytes, and their copies.
inline double collect(const char* ip, std::uint16_t port, int readers, std::uint64_t expected,
                      std::vector<Copy>& copies) {
    QProcess child;
    inSessionOfItsOwn(child);
    const auto begun = std::chrono::steady_clock::now();
    child.start(QCoreApplication::applicationFilePath(),
                {"--collectors", ip, QString::number(port), QString::number(readers),
                 QString::number(expected)});
    loopUntil([&] { return child.state() == QProcess::NotRunning; }, std::chrono::minutes(10));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    copies.clear();
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2) copies.push_back({parts[0].toULongLong(), parts[1].toULong()});
    }
    return seconds;
}

// How many copies have exactly `size` bytes with CRC `crc`.
inline int identicalCopies(const std::vector<Copy>& copies, std::uint64_t size, uLong crc) {
    int identical = 0;
    for (const Copy& c : copies) identical += c.bytes == size && c.crc == crc;
    return identical;
}

// The peer tool of the hand-over: the same collectors take the same file from a Python asyncio
// server that reads it into memory once and writes it whole to every connection. Returns the
// seconds until the last collector had it all, and their copies.
inline double collectFromPeer(const QString& file, int readers, std::uint64_t expected,
                              std::vector<Copy>& copies) {
    QProcess peer;
    peer.start("python3", {"-c",
                           "import asyncio, sys\n"
                           "data = open(sys.argv[1], 'rb').read()\n"
                           "async def serve(r, w):\n"
                           "    w.write(data)\n"
                           "    await w.drain()\n"
                           "    await r.read()\n"
                           "async def main():\n"
                           "    s = await asyncio.start_server(serve, '127.0.0.7', 18740, backlog=128)\n"
                           "    print('ready', flush=True)\n"
                           "    await s.serve_forever()\n"
                           "asyncio.run(main())\n",
                           file});
    peer.waitForReadyRead(60000);
    const double seconds = collect("127.0.0.7", 18740, readers, expected, copies);
    peer.kill();
    peer.waitForFinished(5000);
    return seconds;
}

// Runs the collectors' child when this process was started as one; otherwise returns false.
inline bool collectorsChild(int argc, char** argv, int& status) {
    if (argc != 6 || std::string_view(argv[1]) != "--collectors") return false;
    status = runCollectors(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])),
                           std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10));
    return true;
}

}  // namespace bench
