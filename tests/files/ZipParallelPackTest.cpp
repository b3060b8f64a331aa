// Packing on several threads: the archive is the same byte for byte whatever the thread count,
// a large file of many pieces is one sound deflate stream for every independent reader, a file
// that grows while it is read still fails its entry, and a cancel in the middle keeps exactly the
// entries up to the event and leaves no thread behind.
#include <QJsonArray>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include "ArchiveTestSupport.h"
#include "files/ZipArchiver.h"

using namespace exam;
using namespace testing;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Every reader we have agrees that the archive is sound.
void checkWithTools(const QString& archive) {
    Run unzip = run("unzip", {"-t", "-q", archive}, 120000);
    QVERIFY2(unzip.exitCode == 0, unzip.out + unzip.err);
    Run sevenZip = run("7z", {"t", archive}, 120000);
    QVERIFY2(sevenZip.exitCode == 0 && sevenZip.out.contains("Everything is Ok"),
             sevenZip.out + sevenZip.err);
    QJsonObject z = inspect(archive);
    QVERIFY2(z.contains("testzip") && z["testzip"].isNull(), "zipfile testzip failed");
}

QStringList names(const QString& archive) {
    QStringList all;
    for (const QJsonValue& v : inspect(archive)["entries"].toArray())
        all << QString::fromLatin1(QByteArray::fromHex(v["name"].toString().toLatin1()));
    return all;
}

int threadsOfThisProcess() {
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Words and random bytes, so that deflate has both matches to find and data it can't shrink.
QByteArray mixedData(QRandomGenerator& random, qint64 size) {
    static const QList<QByteArray> words = {"answer ", "exam ", "matrix ", "proof ",
                                            "integral ", "thread ", "\n", "of ", "the "};
    QByteArray data;
    data.reserve(size + 16);
    while (data.size() < size) {
        if (random.bounded(4) == 0) {
            for (int i = 0; i < 64; ++i) data += char(random.bounded(256));
        } else {
            for (int i = 0; i < 16; ++i) data += words[random.bounded(words.size())];
        }
    }
    data.truncate(size);
    return data;
}

// Writes `size` bytes: mostly a hole of zeros, with mixed data laid over every boundary of the
// 1 MiB pieces the pack reads, so that deflate's window reaches across them.
bool writeLargeFile(const QString& path, qint64 size, quint32 seed) {
    QRandomGenerator random(seed);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(size)) return false;
    for (qint64 boundary = MiB; boundary < size; boundary += 3 * MiB) {
        const QByteArray data = mixedData(random, 256 * 1024);
        if (!f.seek(boundary - 100 * 1024) || f.write(data) != data.size()) return false;
    }
    return true;
}

// The archive with the bytes that depend on when it was packed set to zero: a folder entry's
// times (the moment it is written) and every file's access time (moved by the pack's own reads
// on some file systems).
QByteArray withoutMomentaryTimes(QByteArray zip) {
    auto u16 = [&](qint64 at) { return qFromLittleEndian<quint16>(zip.constData() + at); };
    auto u32 = [&](qint64 at) { return qFromLittleEndian<quint32>(zip.constData() + at); };
    auto clear = [&](qint64 at, int n) { zip.replace(at, n, QByteArray(n, '\0')); };
    const qint64 end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0) return zip;
    qint64 central = u32(end + 16);
    for (int i = u16(end + 10); i > 0; --i) {
        const int nameLength = u16(central + 28);
        const qint64 local = u32(central + 42);
        const int localNameLength = u16(local + 26);
        const qint64 localTimes = local + 30 + localNameLength + 5;
        if (zip.at(central + 46 + nameLength - 1) == '/') {
            clear(central + 12, 4);
            clear(central + 46 + nameLength + 5, 4);
            clear(local + 10, 4);
            clear(localTimes, 12);
        } else {
            clear(localTimes + 4, 4);
        }
        central += 46 + nameLength + u16(central + 30) + u16(central + 32);
    }
    return zip;
}

std::int32_t pack(const QString& src, const QString& archive, unsigned threads,
                  ZipArchiver::ProgressHandler handler = {}) {
    ZipArchiver zip;
    zip.setThreads(threads);
    zip.bind(ZipArchiver::PackProgress, std::move(handler));
    return zip.pack(gbk(src), gbk(archive));
}

}  // namespace

class ZipParallelPackTest : public QObject {
    Q_OBJECT
private slots:
    void sameArchiveOnAnyThreadCount();
    void largeFileReadByEveryTool();
    void fileGrowingWhileReadEndsTheWalk_data();
    void fileGrowingWhileReadEndsTheWalk();
    void cancelInTheMiddleJoinsEveryThread_data();
    void cancelInTheMiddleJoinsEveryThread();
};

void ZipParallelPackTest::sameArchiveOnAnyThreadCount() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    QRandomGenerator random(7);
    for (int i = 0; i < 40; ++i)
        QVERIFY(writeFile(QString("%1/small%2.txt").arg(src).arg(i),
                          mixedData(random, 100 + random.bounded(20000))));
    QVERIFY(writeFile(src + "/pieces.doc", mixedData(random, 3 * MiB + 12345)));
    QVERIFY(writeFile(src + "/stored.zip", mixedData(random, MiB + 777)));
    QVERIFY(writeFile(src + "/empty.txt", QByteArray()));
    QVERIFY(writeFile(src + "/sub/deeper/x.txt", mixedData(random, 5000)));
    QVERIFY(QDir().mkpath(src + "/sub/empty"));

    QByteArray first;
    for (unsigned threads : {1u, 2u, 8u}) {
        const QString archive = dir.filePath(QString("a%1.zip").arg(threads));
        QCOMPARE(pack(src, archive, threads), 1);
        const QByteArray bytes = withoutMomentaryTimes(readFile(archive));
        if (first.isEmpty()) {
            checkWithTools(archive);
            QCOMPARE(names(archive).size(), 47);
            first = bytes;
        } else {
            QVERIFY2(bytes == first, qPrintable(QString("%1 threads").arg(threads)));
        }
    }
}

void ZipParallelPackTest::largeFileReadByEveryTool() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    QVERIFY(QDir().mkpath(src));
    QVERIFY(writeFile(src + "/note.txt", "before the large one"));
    const QString large = src + "/video.raw";
    QVERIFY(writeLargeFile(large, 200 * MiB + 4321, 11));
    const QString archive = dir.filePath("a.zip");
    QCOMPARE(pack(src, archive, 0), 1);
    checkWithTools(archive);
    QJsonObject entry = inspect(archive)["entries"].toArray()[1].toObject();
    QCOMPARE(qint64(entry["size"].toDouble()), 200 * MiB + 4321);
    QCOMPARE(entry["method"].toInt(), 8);
    // What comes out is the file, byte for byte.
    Run same = run("sh", {"-c", "unzip -p \"$0\" video.raw | cmp - \"$1\"", archive, large}, 120000);
    QVERIFY2(same.exitCode == 0, same.out + same.err);
}

void ZipParallelPackTest::fileGrowingWhileReadEndsTheWalk_data() {
    QTest::addColumn<unsigned>("threads");
    QTest::newRow("one thread") << 1u;
    QTest::newRow("two threads") << 2u;
    QTest::newRow("eight threads") << 8u;
}

// Only a few pieces are read ahead of the archive, so the event of the first entry comes while
// the large file behind it is still being read: the handler makes it grow then, every time.
void ZipParallelPackTest::fileGrowingWhileReadEndsTheWalk() {
    QFETCH(unsigned, threads);
    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    QVERIFY(writeFile(src + "/a.txt", "first"));
    // In a subfolder, so that it comes after a.txt and s/.
    const QString growing = src + "/s/large.bin";
    QVERIFY(QDir().mkpath(src + "/s"));
    QVERIFY(writeLargeFile(growing, 40 * MiB, 3));
    const QString archive = dir.filePath("a.zip");
    const int threadsBefore = threadsOfThisProcess();
    int events = 0;
    const std::int32_t result = pack(src, archive, threads, [&](std::int32_t) -> std::optional<bool> {
        if (++events == 1) {
            QFile f(growing);
            if (f.open(QIODevice::Append)) f.write("more");
        }
        return std::nullopt;
    });
    QCOMPARE(result, 0);
    QCOMPARE(events, 2);
    checkWithTools(archive);
    QCOMPARE(names(archive), (QStringList{"a.txt", "s/"}));
    QCOMPARE(threadsOfThisProcess(), threadsBefore);
}

void ZipParallelPackTest::cancelInTheMiddleJoinsEveryThread_data() {
    QTest::addColumn<int>("cancelAt");
    QTest::newRow("first event") << 1;
    QTest::newRow("middle") << 17;
    QTest::newRow("last but one") << 33;
}

void ZipParallelPackTest::cancelInTheMiddleJoinsEveryThread() {
    QFETCH(int, cancelAt);
    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    QRandomGenerator random(5);
    for (int i = 0; i < 15; ++i)
        QVERIFY(writeFile(QString("%1/f%2.txt").arg(src).arg(i), mixedData(random, 30000)));
    QVERIFY(writeLargeFile(src + "/large.bin", 9 * MiB, 9));
    for (int i = 0; i < 15; ++i)
        QVERIFY(writeFile(QString("%1/d/g%2.txt").arg(src).arg(i), mixedData(random, 30000)));
    QVERIFY(writeFile(src + "/d/e/h.txt", mixedData(random, 30000)));
    const QString whole = dir.filePath("whole.zip");
    QCOMPARE(pack(src, whole, 4), 1);
    const QStringList all = names(whole);
    QCOMPARE(all.size(), 34);

    const QString archive = dir.filePath("a.zip");
    const int threadsBefore = threadsOfThisProcess();
    int events = 0;
    int threadsDuring = 0;
    const std::int32_t result = pack(src, archive, 4, [&](std::int32_t) -> std::optional<bool> {
        threadsDuring = std::max(threadsDuring, threadsOfThisProcess());
        return ++events < cancelAt;
    });
    QCOMPARE(result, 1);
    QCOMPARE(events, cancelAt);
    checkWithTools(archive);
    QCOMPARE(names(archive), all.mid(0, cancelAt));
    QVERIFY(threadsDuring > threadsBefore);  // the compression did run on threads of its own
    QCOMPARE(threadsOfThisProcess(), threadsBefore);
}

QTEST_GUILESS_MAIN(ZipParallelPackTest)
#include "ZipParallelPackTest.moc"
