// The hand-over of a large answer archive to a whole room of collectors at once, on the real
// console: a finish connection packs a folder holding one incompressible file, then N
// collectors connect to the collect port together and read the archive. Prints whether all
// copies are complete and identical, the total throughput with the client's CPU time, the
// client's peak memory above what it held before, and the worst lateness of a 50 ms timer
// running meanwhile, with what the loop's thread did in that tick's interval. The same N readers
// then take the same archive from a peer server (Python asyncio, the file read into memory once)
// in the same run, for the ratio. The collectors run in a child process on one thread.
//
//   HandOverBench [MiB=300] [collectors=40]
#include <sys/resource.h>
#include <time.h>
#include <zlib.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BenchPeer.h"
#include "Collectors.h"
#include "LatenessProbe.h"
#include "core/ClientState.h"
#include "net/ExamProtocol.h"
#include "ui/PlatformQt.h"
#include "ui/StartUp.h"
#include "ui/Window.h"
#include "ui/WindowSystem.h"

using namespace exam;
using namespace std::chrono;

namespace {

// CPU time of this process (the client; the collectors are a child process of their own).
double cpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

long peakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = 0; bench::collectorsChild(argc, argv, status)) return status;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DISPLAY");
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    const int mib = argc > 1 ? std::atoi(argv[1]) : 300;
    const int readers = argc > 2 ? std::atoi(argv[2]) : 40;

    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("bench"));
    {
        QFile file(dir.filePath("bench/answer.bin"));
        file.open(QIODevice::WriteOnly);
        QByteArray chunk(1 << 20, '\0');
        QRandomGenerator random(1);
        for (int i = 0; i < mib; ++i) {
            random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
            file.write(chunk);
        }
    }
    WindowSystem system;
    defineWindows(system);
    ClientState& s = clientState();
    s.serverAddress = Text("127.0.0.99");
    s.examineeNumber = Text("bench");
    s.paperFolder = Text(dir.path().toStdString() + "/");
    openWindow(WindowId::Console, Modality::Modeless);
    const QString archive = dir.filePath("benchrezip.zip");

    // The finish connection packs; its copy is read in full before the room collects.
    std::atomic<bool> finished{false};
    std::thread finisher([&] {
        const int fd = bench::connectTo("127.0.0.1", FinishListener);
        char buffer[65536];
        std::uint64_t got = 0;
        while (fd >= 0) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 300000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
            if (QFileInfo(archive).exists() && got >= static_cast<std::uint64_t>(QFileInfo(archive).size())) break;
        }
        if (fd >= 0) ::close(fd);
        finished = true;
    });
    bench::loopUntil([&] { return finished.load(); }, minutes(10));
    finisher.join();
    const std::uint64_t size = static_cast<std::uint64_t>(QFileInfo(archive).size());
    uLong expectedCrc = crc32(0, nullptr, 0);
    {
        QFile file(archive);
        file.open(QIODevice::ReadOnly);
        while (!file.atEnd()) {
            const QByteArray piece = file.read(1 << 20);
            expectedCrc = crc32(expectedCrc, reinterpret_cast<const Bytef*>(piece.constData()),
                                static_cast<uInt>(piece.size()));
        }
    }
    const long baseline = peakKiB();

    bench::LatenessProbe probe;
    probe.start();
    const double cpuBefore = cpuSeconds();
    std::vector<bench::Copy> copies;
    const double clientSeconds = bench::collect("127.0.0.1", CollectListener, readers, size, copies);
    const double clientCpu = cpuSeconds() - cpuBefore;
    const std::vector<bench::Tick> ticks = probe.stop();
    const bench::Tick worst = ticks.empty() ? bench::Tick{} : *bench::worstTick(ticks);
    const int identical = bench::identicalCopies(copies, size, expectedCrc);
    const long peak = peakKiB();

    // The peer: the same archive to the same readers from a Python asyncio server.
    std::vector<bench::Copy> peerCopies;
    const double peerSeconds = bench::collectFromPeer(archive, readers, size, peerCopies);
    const int peerIdentical = bench::identicalCopies(peerCopies, size, expectedCrc);

    const double total = static_cast<double>(size) * readers / 1e6;
    std::printf("archive %.1f MB to %d collectors at once\n", size / 1e6, readers);
    std::printf("client: %d of %d complete and identical, %.1f s, %.0f MB/s in total; the client's "
                "CPU time meanwhile %.1f s\n", identical, readers, clientSeconds,
                total / clientSeconds, clientCpu);
    std::printf("peer (asyncio, file in memory once): %d of %d identical, %.1f s, %.0f MB/s; client/peer %.2fx\n",
                peerIdentical, readers, peerSeconds, total / peerSeconds, peerSeconds / clientSeconds);
    std::printf("client peak memory: %.1f MB before the hand-over, %.1f MB after (archive %.1f MB; target: archive + 64 MB)\n",
                baseline / 1024.0, peak / 1024.0, size / 1e6);
    std::printf("worst lateness of a 50 ms timer during the hand-over: %.1f ms (in that interval "
                "the loop's thread ran %.1f ms and waited %.1f ms for a CPU; %.0f ms stolen by the "
                "host)\n", worst.lateMs, worst.interval.ranMs, worst.interval.waitedMs,
                worst.interval.stolenMs);
    return identical == readers ? 0 : 1;
}
