// Hostile and broken peers on the exam LAN, against the real windows: a thousand connections to
// the collect port at once, collectors that never read, junk sent to both listeners, a flood of
// rules text, photo services that send decompression bombs (whole, in pieces, without an end)
// and a login service that sends junk. During each attack a 50 ms timer of the test measures how
// late the event loop runs, and the process's memory is read from /proc; the figures are printed,
// and only generous bounds are asserted. Afterwards the console's clock still ticks, a collector
// still receives the whole answer archive and a finish still ends the exam.
#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ExamWindowFixture.h"
#include "clock/DateTime.h"
#include "net/ExamProtocol.h"
#include "ui/ConsoleWindow.h"
#include "ui/PictureBoxQt.h"
#include "ui/PlatformQt.h"

using namespace exam;
using flow::at;
using flow::console;
using flow::Service;

namespace {

constexpr const char* kServer = "127.0.0.9";

// --- What the process costs -------------------------------------------------------------------

// VmRSS and VmHWM of this process, in MB.
struct Memory {
    double rss = 0;
    double peak = 0;
};
Memory memoryNow() {
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) m.rss = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) m.peak = std::stod(line.substr(6)) / 1024;
    }
    return m;
}
// Starts VmHWM afresh from the current resident size.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A 50 ms timer in the loop the windows run in; each tick notes how much later than 50 ms after
// the tick before it came.
class LatenessProbe {
public:
    LatenessProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double late = sinceTick_.nsecsElapsed() / 1e6 - 50;
            worst_ = std::max(worst_, late);
            if (late > 50) ++lateTicks_;
            ++ticks_;
            sinceTick_.start();
        });
        sinceTick_.start();
        timer_.start();
    }
    double worstMs() const { return worst_; }
    int ticks() const { return ticks_; }
    int lateTicks() const { return lateTicks_; }

private:
    QTimer timer_;
    QElapsedTimer sinceTick_;
    double worst_ = 0;
    int ticks_ = 0;
    int lateTicks_ = 0;
};

// One attack's figures: started before it, printed after it.
class Figures {
public:
    explicit Figures(QString what) : what_(std::move(what)) {
        resetPeakMemory();
        before_ = memoryNow();
        cpu_ = cpuMs();
        wall_.start();
    }
    // Prints the figures and returns the growth of the peak over the resident size before, MB.
    double report(const LatenessProbe& probe) const {
        const Memory after = memoryNow();
        qInfo("%s: %.0f ms, CPU %.0f ms, worst lateness of a 50 ms timer %.1f ms (%d of %d ticks "
              "more than 50 ms late), memory before %.1f MB, peak %.1f MB (+%.1f), after %.1f MB",
              qPrintable(what_), double(wall_.elapsed()), cpuMs() - cpu_, probe.worstMs(),
              probe.lateTicks(), probe.ticks(), before_.rss, after.peak, after.peak - before_.rss,
              after.rss);
        return after.peak - before_.rss;
    }

private:
    QString what_;
    Memory before_;
    double cpu_ = 0;
    QElapsedTimer wall_;
};

// --- Peers --------------------------------------------------------------------------------------

// Writes pieces to a connected socket on a thread of its own, pausing after each, so that the
// client's loop keeps running in this thread. Stops at a send error or when the peer takes
// nothing for the watchdog's time.
class Sender {
public:
    Sender(int fd, std::vector<std::string_view> pieces, int pauseMs = 0)
        : thread_([this, fd, pieces = std::move(pieces), pauseMs] {
              for (std::string_view piece : pieces) {
                  if (!send(fd, piece)) break;
                  if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
              }
              done_ = true;
          }) {}
    ~Sender() { thread_.join(); }
    // Waits (the loop running) until every piece is out or the sending stopped.
    bool finish(int ms = 60000) { return QTest::qWaitFor([this] { return done_.load(); }, ms); }
    std::size_t sent() const { return sent_; }

    // Repeats `bytes` until `total` bytes are named.
    static std::vector<std::string_view> repeat(std::string_view bytes, std::size_t total) {
        std::vector<std::string_view> pieces;
        for (std::size_t n = 0; n < total; n += bytes.size()) {
            pieces.push_back(bytes.substr(0, std::min(bytes.size(), total - n)));
        }
        return pieces;
    }
    static std::vector<std::string_view> split(std::string_view bytes, std::size_t piece) {
        std::vector<std::string_view> pieces;
        for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.push_back(bytes.substr(at, piece));
        return pieces;
    }

private:
    bool send(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            if (!peer::waitWritable(fd)) return false;
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
            sent_ += static_cast<std::size_t>(n);
        }
        return true;
    }
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// True once the client has taken in everything sent on `fd` (nothing unacknowledged is left).
bool allTaken(int fd) {
    int outstanding = 0;
    return ::ioctl(fd, SIOCOUTQ, &outstanding) == 0 && outstanding == 0;
}

// A non-blocking connection to one of the console's ports, made without waiting.
peer::Fd connectNow(std::uint16_t port) {
    peer::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
}

// --- Data ---------------------------------------------------------------------------------------

std::string randomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    QRandomGenerator generator(7);
    for (char& c : bytes) c = static_cast<char>(generator.generate() & 0xFF);
    return bytes;
}

quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFF;
    for (char c : bytes) {
        crc ^= static_cast<quint8>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}
QByteArray bigEndian(quint32 v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(bytes, 4);
}
QByteArray pngChunk(const char* type, const QByteArray& data) {
    const QByteArray body = QByteArray(type) + data;
    return bigEndian(static_cast<quint32>(data.size())) + body + bigEndian(crc32(body));
}
// A grey PNG of width x height whose rows are all zero: a few bytes per million pixels.
// Without its end, the data chunks stop a little before the last of them and IEND is missing.
QByteArray pngBomb(int width, int height, bool whole = true) {
    QByteArray header = bigEndian(width) + bigEndian(height) + QByteArray("\x08\x00\x00\x00\x00", 5);
    QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header);
    const QByteArray zlib = qCompress(QByteArray(qsizetype(width + 1) * height, '\0'), 9).mid(4);
    for (qsizetype at = 0; at < zlib.size(); at += 8192) png += pngChunk("IDAT", zlib.mid(at, 8192));
    if (!whole) return png.left(png.size() - 1000);
    return png + pngChunk("IEND", {});
}
// A GIF whose logical screen is width x height, with `frames` frames of one pixel each.
QByteArray gifBomb(int width, int height, int frames) {
    auto le = [](int v) {
        const char bytes[2] = {char(v & 0xFF), char(v >> 8)};
        return QByteArray(bytes, 2);
    };
    QByteArray gif = "GIF89a" + le(width) + le(height) + QByteArray("\x80\x00\x00", 3) +
                     QByteArray("\x00\x00\x00\xFF\xFF\xFF", 6);
    for (int i = 0; i < frames; ++i) {
        gif += QByteArray("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
        gif += QByteArray("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        gif += QByteArray("\x02\x02\x44\x01\x00", 5);
    }
    return gif + ";";
}
// An 8-bit RLE bitmap of width x height whose data is only the end-of-bitmap code.
QByteArray rleBitmapBomb(int width, int height) {
    auto le = [](quint32 v) {
        const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        return QByteArray(bytes, 4);
    };
    const QByteArray data("\x00\x01", 2);
    const QByteArray info = le(40) + le(quint32(width)) + le(quint32(height)) +
                            QByteArray("\x01\x00\x08\x00", 4) + le(1) + le(quint32(data.size())) +
                            le(0) + le(0) + le(256) + le(0);
    const quint32 offset = 14 + 40 + 1024;
    return "BM" + le(offset + quint32(data.size())) + le(0) + le(offset) + info +
           QByteArray(1024, '\0') + data;
}
// A genuine-looking JPEG photo of `size`.
QByteArray jpegPhoto(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, Qt::darkBlue);
    gradient.setColorAt(1, Qt::yellow);
    painter.fillRect(image.rect(), gradient);
    painter.drawEllipse(image.rect().adjusted(20, 20, -20, -20));
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 92);
    return jpeg;
}
// A flat grey JPEG of width x height: whole and valid, a few bits for each 8x8 block.
QByteArray flatJpeg(int width, int height) {
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(128);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 50);
    return jpeg;
}
// A small JPEG whose frame header is made to declare width x height. With `ending`, the scan
// data is left out and the end marker follows the scan header; without, the scan data goes on
// (zeros) and never ends.
QByteArray jpegBomb(int width, int height, bool ending) {
    QByteArray jpeg = jpegPhoto(QSize(64, 64));
    const qsizetype frame = jpeg.indexOf("\xFF\xC0");
    const qsizetype scan = jpeg.indexOf("\xFF\xDA");
    if (frame < 0 || scan < 0) return {};
    jpeg[frame + 5] = char(height >> 8);
    jpeg[frame + 6] = char(height & 0xFF);
    jpeg[frame + 7] = char(width >> 8);
    jpeg[frame + 8] = char(width & 0xFF);
    const int scanHeader = (quint8(jpeg[scan + 2]) << 8) | quint8(jpeg[scan + 3]);
    jpeg.truncate(scan + 2 + scanHeader);
    return ending ? jpeg + "\xFF\xD9" : jpeg + QByteArray(64 * 1024, '\0');
}

std::string_view view(const QByteArray& b) { return {b.constData(), static_cast<std::size_t>(b.size())}; }

// The rules text as the notice service would send it, repeated to `size` bytes (GBK).
std::string rulesText(std::size_t size) {
    const std::string line =
        Text::fromUtf8("考生须凭准考证和身份证进入考场，按指定座位就座，不得携带通讯工具。\r\n").bytes();
    std::string text;
    while (text.size() < size) text += line;
    text.resize(size);
    return text;
}

}  // namespace

class HostilePeerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void networkAttacks_data();
    void networkAttacks();
    void photoBombs_data();
    void photoBombs();
    void loginJunkIsTheFatalStop();

private:
    QString folder(const QString& name = QString()) const {
        return dir_->path() + "/exam/" + (name.isEmpty() ? QString() : "2024001" + name);
    }
    void writeArchive(std::size_t size);
    QByteArray archiveOnDisk() const;
    // The confirmation window (its photo service served by `photo` when given), then the console.
    void openConsole(Service* photo = nullptr);
    // After an attack: the clock ticks, a collector receives the whole archive, a finish ends
    // the exam and receives the freshly packed archive.
    void examStillWorks();

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<WindowSystem> system_;
};

void HostilePeerTest::initTestCase() {
    // The input lock has no desktop to grab here; it must not find one of the developer's.
    qunsetenv("DISPLAY");
}

void HostilePeerTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QDir().mkpath(folder("/"));
    QFile answer(folder("/answer.txt"));
    QVERIFY(answer.open(QIODevice::WriteOnly));
    answer.write("the examinee's answer");
    answer.close();
    system_ = flow::openTestExam(kServer, dir_->path(), folder());
}

void HostilePeerTest::cleanup() {
    flow::closeTestExam(system_);
}

void HostilePeerTest::writeArchive(std::size_t size) {
    QFile file(folder("rezip.zip"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    const std::string bytes = randomBytes(size);
    QCOMPARE(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
}

QByteArray HostilePeerTest::archiveOnDisk() const {
    QFile file(folder("rezip.zip"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void HostilePeerTest::openConsole(Service* photo) {
    QVERIFY(openWindow(WindowId::Confirm, Modality::Modeless));
    if (photo) QVERIFY(photo->accept());
    QVERIFY(openWindow(WindowId::Console, Modality::Modeless));
}

void HostilePeerTest::examStillWorks() {
    // The console's one-second timer still writes the time.
    flow::testNow = at(9, 0, 42);
    QTRY_COMPARE_WITH_TIMEOUT(flow::text(WindowId::Console, "时间标签"),
                              QString("2024年6月1日9时0分42秒"), 5000);
    // A collector receives the whole archive.
    const QByteArray archive = archiveOnDisk();
    peer::Fd collector = peer::connectTo("127.0.0.1", CollectListener);
    QVERIFY(collector.valid());
    std::string got;
    QVERIFY(peer::readWhileLooping(collector.get(), got, std::size_t(archive.size())));
    QVERIFY(QByteArray::fromStdString(got) == archive);
    // A finish ends the exam and receives the packed paper folder.
    peer::Fd finisher = peer::connectTo("127.0.0.1", FinishListener);
    QVERIFY(finisher.valid());
    QTRY_COMPARE(flow::consolePage(), 2);
    std::string packed;
    QVERIFY(QTest::qWaitFor([&] {
        peer::readNow(finisher.get(), packed);
        return packed.size() > 22 && QByteArray::fromStdString(packed) == archiveOnDisk();
    }, peer::kWatchdogMs));
    QVERIFY(packed.rfind("PK", 0) == 0);
}

// --- The console's listeners and the notice service ----------------------------------------------

namespace {
enum class Attack { CollectFlood, SilentCollectors, JunkToCollect, JunkToFinish, RulesFlood };
}
Q_DECLARE_METATYPE(Attack)

void HostilePeerTest::networkAttacks_data() {
    QTest::addColumn<Attack>("attack");
    QTest::addColumn<int>("archiveKb");
    QTest::newRow("1000 connections to the collect port at once") << Attack::CollectFlood << 64;
    QTest::newRow("100 collectors that never read a 16 MB archive") << Attack::SilentCollectors << 16384;
    QTest::newRow("100 MB of junk to the collect port") << Attack::JunkToCollect << 1024;
    QTest::newRow("100 MB of junk to the finish port") << Attack::JunkToFinish << 1024;
    QTest::newRow("50 MB of rules text") << Attack::RulesFlood << 1024;
}

void HostilePeerTest::networkAttacks() {
    QFETCH(Attack, attack);
    QFETCH(int, archiveKb);
    writeArchive(std::size_t(archiveKb) * 1024);
    const QByteArray archive = archiveOnDisk();
    Service rules(kServer, NoticeService);
    openConsole();
    QTest::qWait(100);

    LatenessProbe probe;
    Figures figures(QTest::currentDataTag());
    constexpr double limitMb = 200;
    switch (attack) {
    case Attack::CollectFlood: {
        std::vector<peer::Fd> flood;
        for (int i = 0; i < 1000; ++i) flood.push_back(connectNow(CollectListener));
        // An invigilator collecting during the flood still gets the whole archive.
        peer::Fd collector = peer::connectTo("127.0.0.1", CollectListener);
        std::string got;
        QVERIFY(peer::readWhileLooping(collector.get(), got, std::size_t(archive.size())));
        QVERIFY(QByteArray::fromStdString(got) == archive);
        // Every one of the thousand is served as well. What they receive is checked as it comes
        // and not kept, so that the figures are the client's.
        std::vector<std::size_t> received(flood.size(), 0);
        bool same = true;
        std::string piece;
        const bool all = QTest::qWaitFor([&] {
            std::size_t complete = 0;
            for (std::size_t i = 0; i < flood.size(); ++i) {
                piece.clear();
                peer::readNow(flood[i].get(), piece);
                same = same && archive.mid(qsizetype(received[i]), qsizetype(piece.size())) ==
                                   QByteArray::fromStdString(piece);
                received[i] += piece.size();
                if (received[i] == std::size_t(archive.size())) ++complete;
            }
            return complete == flood.size();
        }, 30000);
        QVERIFY(all);
        QVERIFY(same);
        flood.clear();
        QTest::qWait(200);
        break;
    }
    case Attack::SilentCollectors: {
        std::vector<peer::Fd> silent;
        for (int i = 0; i < 100; ++i) silent.push_back(peer::connectTo("127.0.0.1", CollectListener));
        // The archive is held once however many wait for it (the bound below): a copy for each
        // of the hundred would be more than a gigabyte.
        QTest::qWait(1000);
        peer::Fd collector = peer::connectTo("127.0.0.1", CollectListener);
        std::string got;
        QVERIFY(peer::readWhileLooping(collector.get(), got, std::size_t(archive.size())));
        QVERIFY(QByteArray::fromStdString(got) == archive);
        break;
    }
    case Attack::JunkToCollect:
    case Attack::JunkToFinish: {
        const bool finish = attack == Attack::JunkToFinish;
        peer::Fd junkPeer = peer::connectTo("127.0.0.1", finish ? FinishListener : CollectListener);
        QVERIFY(junkPeer.valid());
        const std::string junk = randomBytes(1 << 20);
        Sender sender(junkPeer.get(), Sender::repeat(junk, std::size_t(100) << 20));
        QVERIFY(sender.finish());
        QCOMPARE(sender.sent(), std::size_t(100) << 20);
        QVERIFY(QTest::qWaitFor([&] { return allTaken(junkPeer.get()); }, peer::kWatchdogMs));
        QCOMPARE(flow::consolePage(), finish ? 2 : 0);
        break;
    }
    case Attack::RulesFlood: {
        QVERIFY(rules.listening());
        QVERIFY(openWindow(WindowId::Notice, Modality::Modeless));
        QVERIFY(rules.accept());
        const std::string text = rulesText(std::size_t(50) << 20);
        Sender sender(rules.connectionFd(), Sender::split(text, 64 * 1024));
        QVERIFY(sender.finish());
        QCOMPARE(sender.sent(), text.size());
        QVERIFY(QTest::qWaitFor([&] { return allTaken(rules.connectionFd()); }, peer::kWatchdogMs));
        QTest::qWait(200);
        // Only the last arrival shows, and at most one arrival's worth of it.
        const QString shown = flow::text(WindowId::Notice, "考试注意事项编辑框");
        QVERIFY(!shown.isEmpty());
        QVERIFY(shown.size() <= 1024 * 1024);
        qInfo("rules box holds %lld characters of the last arrival", static_cast<long long>(shown.size()));
        destroyWindow(WindowId::Notice);
        break;
    }
    }
    const double growth = figures.report(probe);
    QVERIFY2(growth < limitMb, qPrintable(QString("peak memory grew by %1 MB").arg(growth)));
    QVERIFY2(probe.worstMs() < 10000, "the loop stood still for more than 10 s");
    examStillWorks();
}

// --- The photo service ----------------------------------------------------------------------------

void HostilePeerTest::photoBombs_data() {
    QTest::addColumn<QByteArray>("photo");
    QTest::addColumn<int>("piece");    // bytes per write; 0: the whole at once
    QTest::addColumn<int>("pauseMs");  // after each write, so that each piece is an arrival
    QTest::addColumn<QSize>("shown");  // invalid: the box stays empty
    // Bound of the peak's growth: a picture within the limits (64 Mpixels, 256 MB) is held once.
    QTest::addColumn<int>("limitMb");
    const QByteArray photo = jpegPhoto(QSize(320, 416));
    QTest::newRow("genuine photo in 1 KB pieces") << photo << 1024 << 5 << QSize(320, 416) << 200;
    QTest::newRow("PNG of 16384x4096 (64 Mpixels) whole")
        << pngBomb(16384, 4096) << 0 << 0 << QSize(16384, 4096) << 400;
    QTest::newRow("PNG of 16384x4096 in 4 KB pieces without its end")
        << pngBomb(16384, 4096, false) << 4096 << 5 << QSize() << 200;
    QTest::newRow("PNG of 16385x16 (too wide)") << pngBomb(16385, 16) << 0 << 0 << QSize() << 200;
    QTest::newRow("PNG of 9000x9000 (too many pixels)") << pngBomb(9000, 9000) << 0 << 0 << QSize() << 200;
    QTest::newRow("flat JPEG of 16384x4096 (64 Mpixels) whole")
        << flatJpeg(16384, 4096) << 0 << 0 << QSize(16384, 4096) << 400;
    QTest::newRow("JPEG of 16384x4096 in 1 KB pieces without its end")
        << jpegBomb(16384, 4096, false) << 1024 << 5 << QSize() << 200;
    QTest::newRow("JPEG of 16385x16 (too wide)") << jpegBomb(16385, 16, true) << 0 << 0 << QSize() << 200;
    // Qt's readers refuse pictures over 128 MB; a GIF frame is decoded as the whole screen.
    QTest::newRow("GIF screen of 5600x5600 with 50 frames of 1 pixel")
        << gifBomb(5600, 5600, 50) << 0 << 0 << QSize(5600, 5600) << 600;
    QTest::newRow("GIF screen of 8192x8192 (over Qt's 128 MB)")
        << gifBomb(8192, 8192, 1) << 0 << 0 << QSize() << 200;
    QTest::newRow("GIF screen of 9000x9000") << gifBomb(9000, 9000, 1) << 0 << 0 << QSize() << 200;
    QTest::newRow("RLE bitmap of 16384x2048 in 1 KB") << rleBitmapBomb(16384, 2048) << 0 << 0
                                                      << QSize(16384, 2048) << 400;
    QTest::newRow("40 MB of junk behind a PNG signature in 64 KB pieces")
        << (pngBomb(16, 16).left(33) + QByteArray(40 << 20, 'j')) << 65536 << 0 << QSize() << 200;
}

void HostilePeerTest::photoBombs() {
    QFETCH(QByteArray, photo);
    QFETCH(int, piece);
    QFETCH(int, pauseMs);
    QFETCH(QSize, shown);
    QFETCH(int, limitMb);
    QVERIFY(!photo.isEmpty());
    writeArchive(1024 * 1024);
    Service photoService(kServer, PhotoService);
    QVERIFY(photoService.listening());
    openConsole(&photoService);
    QTest::qWait(100);

    auto* box = flow::control<PictureBox>(WindowId::Confirm, "考生照片标签");
    LatenessProbe probe;
    Figures figures(QString("photo: %1 (%2 bytes)").arg(QTest::currentDataTag()).arg(photo.size()));
    {
        const int fd = photoService.connectionFd();
        Sender sender(fd, piece > 0 ? Sender::split(view(photo), std::size_t(piece))
                                    : std::vector<std::string_view>{view(photo)}, pauseMs);
        QVERIFY(sender.finish());
        QCOMPARE(sender.sent(), std::size_t(photo.size()));
        QVERIFY(QTest::qWaitFor([&] { return allTaken(fd); }, 60000));
        QTest::qWait(300);
    }
    const Picture& picture = box->picture();
    const QSize size =
        picture.empty() ? QSize() : QSize(picture.frames.front().width, picture.frames.front().height);
    const double growth = figures.report(probe);
    QCOMPARE(size, shown);
    QVERIFY2(growth < limitMb, qPrintable(QString("peak memory grew by %1 MB").arg(growth)));
    QVERIFY2(probe.worstMs() < 10000, "the loop stood still for more than 10 s");
    examStillWorks();
}

// --- The login service ---------------------------------------------------------------------------

// A reply without a separator is, as designed, the fatal stop of a missing field: 50 MB of junk
// ends the client at its first arrival, with the error box; a further arrival while the box is up
// ends it at once, with the same text on standard error, and no second box.
void HostilePeerTest::loginJunkIsTheFatalStop() {
    flow::ServerConfig config(kServer);
    Service login(kServer, LoginService);
    QVERIFY(login.listening());
    std::size_t sent = 0;
    const flow::ChildRun run = flow::runChild("client", [&] {
        QVERIFY(login.accept());
        std::string junk(1 << 20, 'x');
        for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = "abcdehijk"[i % 9];
        Sender sender(login.connectionFd(), Sender::repeat(junk, std::size_t(50) << 20));
        QVERIFY(sender.finish());
        sent = sender.sent();
    });
    qInfo("login junk: %zu bytes were sent before the client ended, %lld fatal box(es) shown",
          sent, static_cast<long long>(run.errors.count("BOX 错误|")));
    const QString text = "运行时出错!\r\n\r\n错误代码：1\r\n\r\n错误信息：数组成员引用下标超出定义范围\r\n";
    QVERIFY2(run.errors.contains("BOX 错误|运行时出错!||错误代码：1||错误信息：数组成员引用下标超出定义范围|") ||
                 run.errors.contains("错误: " + text),
             qPrintable(run.errors));
    QVERIFY(run.errors.count("BOX 错误|") <= 1);
    QVERIFY2(sent < (std::size_t(50) << 20), "the client went on reading junk after the fatal stop");
    QCOMPARE(run.exitCode, 255);
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        QApplication app(argc, argv);
        exam::QtPlatform platform;
        flow::reportFatalBoxes();
        return startUp();
    }
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    HostilePeerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "HostilePeerTest.moc"
