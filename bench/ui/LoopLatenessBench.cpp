// How late the console's loop runs a 50 ms timer while peers work its listeners: the attacks of
// the hostile-peer test (1000 connections to the collect port at once, 100 collectors that never
// read a 16 MB archive, 100 MB of junk to the collect port) and a room of 40 collectors taking a
// 300 MB archive, each several times. The console runs offscreen in a QEventLoop, as the client
// runs its loops; the peers run in a child process. Prints, per case, the median and the worst
// lateness of the timer against the goal of 50 ms, and for the worst tick how long the loop's
// thread was ready to run but waited for a CPU (other processes of the machine), read from
// /proc/thread-self/schedstat. For the hand-over it prints the throughput beside it, and the
// same collectors then take the same archive from a peer server (Python asyncio, the file read
// into memory once), once, for the ratio.
//
//   LoopLatenessBench [runs=5] [hand-over MiB=300] [collectors=40]
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
using bench::LatenessProbe;
using bench::ThreadTimes;
using bench::Tick;

namespace {

constexpr double kGoalMs = 50;
constexpr const char* kClient = "127.0.0.1";

// A thousand connections and their accepted ends need more descriptors than the usual soft limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// --- The peers, in the child process -------------------------------------------------------------

// `count` connections made at once without waiting; each reads until it has `size` bytes.
// Prints how many got them all.
int flood(std::uint16_t port, int count, std::uint64_t size) {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> got(static_cast<std::size_t>(count), 0);
    const sockaddr_in a = bench::address(kClient, port);
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        fds.push_back({fd, POLLIN, 0});
    }
    std::vector<char> buffer(64 * 1024);
    int open = count, complete = 0;
    while (open > 0 && ::poll(fds.data(), fds.size(), 30000) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) got[i] += static_cast<std::uint64_t>(n);
            if (n == 0 || (n < 0 && errno != EAGAIN) || got[i] >= size) {
                complete += got[i] == size;
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    std::printf("%d\n", complete);
    return 0;
}

// `count` connections that never read; a second later one collector reads `size` bytes.
// Prints 1 when the collector got them all.
int silent(std::uint16_t port, int count, std::uint64_t size) {
    std::vector<int> silentOnes;
    for (int i = 0; i < count; ++i) silentOnes.push_back(bench::connectTo(kClient, port));
    std::this_thread::sleep_for(seconds(1));
    const int collector = bench::connectTo(kClient, port);
    std::vector<char> buffer(256 * 1024);
    std::uint64_t got = 0;
    for (pollfd entry{collector, POLLIN, 0}; got < size && ::poll(&entry, 1, 30000) > 0;) {
        const ssize_t n = ::recv(collector, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    std::printf("%d\n", got == size ? 1 : 0);
    ::close(collector);
    for (int fd : silentOnes) ::close(fd);
    return 0;
}

// Sends `mib` MiB of random bytes and waits until the client has taken them all. Prints 1 then.
int junk(std::uint16_t port, int mib) {
    const int fd = bench::connectTo(kClient, port);
    std::vector<char> bytes(1 << 20);
    QRandomGenerator random(5);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    bool sent = fd >= 0;
    for (int i = 0; sent && i < mib; ++i) {
        for (std::size_t at = 0; sent && at < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            sent = n > 0;
            if (sent) at += static_cast<std::size_t>(n);
        }
    }
    int outstanding = 1;
    for (int waited = 0; sent && outstanding > 0 && waited < 30000; ++waited) {
        if (::ioctl(fd, SIOCOUTQ, &outstanding) != 0) break;
        if (outstanding > 0) std::this_thread::sleep_for(milliseconds(1));
    }
    std::printf("%d\n", sent && outstanding == 0 ? 1 : 0);
    if (fd >= 0) ::close(fd);
    return 0;
}

int peerChild(const std::vector<std::string>& args) {
    raiseDescriptorLimit();
    const auto port = static_cast<std::uint16_t>(std::atoi(args[1].c_str()));
    const std::string& kind = args[0];
    if (kind == "flood") return flood(port, std::atoi(args[2].c_str()), std::stoull(args[3]));
    if (kind == "silent") return silent(port, std::atoi(args[2].c_str()), std::stoull(args[3]));
    if (kind == "junk") return junk(port, std::atoi(args[2].c_str()));
    return 2;
}

// --- The client's side ------------------------------------------------------------------------------

// Runs this program as a peer (`--peer ARGS...`) while the loop goes on; returns its output.
QByteArray runPeer(const QStringList& args) {
    QProcess child;
    bench::inSessionOfItsOwn(child);
    child.start(QCoreApplication::applicationFilePath(), QStringList{"--peer"} + args);
    bench::loopUntil([&] { return child.state() == QProcess::NotRunning; }, minutes(5));
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished(5000);
    }
    return child.readAllStandardOutput().trimmed();
}

struct Case {
    std::string name;
    std::uint64_t archiveBytes;
    QStringList peer;  // empty: the room of collectors
    std::vector<Tick> ticks;
    std::vector<double> worstPerRun;
    std::vector<double> throughputs;  // MB/s, the room of collectors only
    int failedRuns = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string loadAverage() {
    std::ifstream load("/proc/loadavg");
    std::string one, five, fifteen;
    load >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The queued bytes each silent collector leaves behind are logged when it goes; not wanted here.
void dropTransportLines(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.startsWith("exam.net:")) return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = 0; bench::collectorsChild(argc, argv, status)) return status;
    if (argc >= 4 && std::strcmp(argv[1], "--peer") == 0) {
        return peerChild(std::vector<std::string>(argv + 2, argv + argc));
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DISPLAY");
    raiseDescriptorLimit();
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    qInstallMessageHandler(dropTransportLines);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::uint64_t handOverBytes = (argc > 2 ? std::atoi(argv[2]) : 300) * std::uint64_t(1 << 20);
    const int collectors = argc > 3 ? std::atoi(argv[3]) : 40;
    const std::string loadBefore = loadAverage();

    QTemporaryDir dir;
    WindowSystem system;
    defineWindows(system);
    ClientState& s = clientState();
    s.serverAddress = Text("127.0.0.99");  // no exam server: its connections are refused at once
    s.examineeNumber = Text("bench");
    s.paperFolder = Text(dir.path().toStdString() + "/");
    openWindow(WindowId::Console, Modality::Modeless);
    const QString archive = dir.filePath("benchrezip.zip");
    const QString port = QString::number(CollectListener);

    std::vector<Case> cases;
    cases.push_back({"1000 connections to the collect port at once", 64 * 1024,
                     {"flood", port, "1000", QString::number(64 * 1024)}});
    cases.push_back({"100 collectors that never read a 16 MB archive", 16 << 20,
                     {"silent", port, "100", QString::number(16 << 20)}});
    cases.push_back({"100 MB of junk to the collect port", 1 << 20, {"junk", port, "100"}});
    cases.push_back({std::to_string(collectors) + " collectors take a " +
                         std::to_string(handOverBytes / 1000000) + " MB archive",
                     handOverBytes, {}});

    uLong crc = 0;
    for (Case& c : cases) {
        {
            // Random bytes stand for the archive: the collect handler sends the file as it is.
            QFile file(archive);
            file.open(QIODevice::WriteOnly);
            QByteArray chunk(1 << 20, '\0');
            QRandomGenerator random(1);
            crc = crc32(0, nullptr, 0);
            for (std::uint64_t left = c.archiveBytes; left > 0;) {
                random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
                const auto n = static_cast<qsizetype>(std::min<std::uint64_t>(left, chunk.size()));
                file.write(chunk.constData(), n);
                crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.constData()), uInt(n));
                left -= static_cast<std::uint64_t>(n);
            }
        }
        // The first collection reads the archive from disk; the runs measure the transport.
        std::vector<bench::Copy> copies;
        bench::collect(kClient, CollectListener, 1, c.archiveBytes, copies);
        for (int run = 0; run < runs; ++run) {
            LatenessProbe probe;
            probe.start();
            bool ok = false;
            if (c.peer.isEmpty()) {
                const double seconds =
                    bench::collect(kClient, CollectListener, collectors, c.archiveBytes, copies);
                ok = bench::identicalCopies(copies, c.archiveBytes, crc) == collectors;
                c.throughputs.push_back(double(c.archiveBytes) * collectors / 1e6 / seconds);
            } else {
                const QByteArray out = runPeer(c.peer);
                ok = out == (c.peer[0] == "flood" ? c.peer[2].toLatin1() : QByteArray("1"));
            }
            const std::vector<Tick> ticks = probe.stop();
            double worst = 0;
            for (const Tick& t : ticks) worst = std::max(worst, t.lateMs);
            c.worstPerRun.push_back(worst);
            c.ticks.insert(c.ticks.end(), ticks.begin(), ticks.end());
            c.failedRuns += !ok;
            // The peers' connections close; the client notices before the next run.
            bench::loopUntil([] { return false; }, milliseconds(300));
        }
    }

    std::printf("LoopLatenessBench: a 50 ms timer on the console's loop, %d runs per case; goal: "
                "no tick more than %.0f ms late\n", runs, kGoalMs);
    std::printf("load average before %s, after %s (2 cores)\n\n", loadBefore.c_str(),
                loadAverage().c_str());
    std::printf("%-48s %6s %7s %7s  %-22s %6s %6s %6s  %s\n", "case", "ticks", "median", "worst",
                "worst of each run", "ran", "waited", "stolen", "goal");
    bool allComplete = true;
    for (const Case& c : cases) {
        std::vector<double> late;
        for (const Tick& t : c.ticks) late.push_back(t.lateMs);
        const Tick* worst = bench::worstTick(c.ticks);
        std::string each;
        for (double w : c.worstPerRun) each += std::to_string(int(w + 0.5)) + " ";
        const double worstMs = worst ? worst->lateMs : 0;
        const ThreadTimes in = worst ? worst->interval : ThreadTimes{};
        std::printf("%-48s %6zu %7.1f %7.1f  %-22s %6.1f %6.1f %6.0f  %s%s\n", c.name.c_str(),
                    c.ticks.size(), median(late), worstMs, each.c_str(), in.ranMs, in.waitedMs,
                    in.stolenMs,
                    worstMs <= kGoalMs ? "met" : "missed",
                    c.failedRuns ? "  (INCOMPLETE RUNS)" : "");
        allComplete = allComplete && c.failedRuns == 0;
    }
    std::printf("\n(ms; in the worst tick's interval: \"ran\", the time the loop's thread ran on a "
                "CPU; \"waited\", the time it was ready to run but waited for one; \"stolen\", the "
                "time the host held the machine's CPUs)\n");

    // The hand-over's throughput, and the same collectors served by the peer.
    const Case& room = cases.back();
    std::vector<bench::Copy> peerCopies;
    const double peerSeconds = bench::collectFromPeer(archive, collectors, room.archiveBytes, peerCopies);
    const double peerMBs = double(room.archiveBytes) * collectors / 1e6 / peerSeconds;
    const double clientMBs = median(room.throughputs);
    std::string each;
    for (double t : room.throughputs) each += std::to_string(int(t + 0.5)) + " ";
    std::printf("\nhand-over, %s: median %.0f MB/s in total (runs: %s), peer (Python asyncio, "
                "file in memory once) %.0f MB/s (%d of %d identical); client/peer %.2fx\n",
                room.name.c_str(), clientMBs, each.c_str(), peerMBs,
                bench::identicalCopies(peerCopies, room.archiveBytes, crc), collectors,
                clientMBs / peerMBs);
    return allComplete ? 0 : 1;
}
