// Unpacking with the archive read and inflated ahead on a second thread: the effects are those
// of a plain walk in archive order, whatever the thread count. Archives come from Python's
// zipfile, which also writes the files they hold, to compare against.
#include <QDirIterator>
#include <QtTest>

#include "ArchiveTestSupport.h"
#include "files/ZipArchiver.h"

using namespace exam;
using namespace testing;

namespace {

// make.py OUT SRC KIND: the archive OUT and its files below SRC. "many": 120 small deflated
// entries f000..f119 in three folders, 10 MB in all, more than the reader may run ahead; "badcrc", "method" and "climb" spoil entry f060 (its
// CRC-32, its method in both headers, its name); "large": a 6 MiB deflated entry, a 5 MiB
// stored one and a small one.
const char* const MakeScript = R"(
import os, random, sys, zipfile
out, src, kind = sys.argv[1:4]
rng = random.Random(11)
words = [b"answer", b"exam", b"matrix", b"proof", b"lemma", b"value", b"\xe7\xad\x94\xe6\xa1\x88"]
base = b" ".join(rng.choice(words) for _ in range(200000))
def text(n):
    start = rng.randrange(len(base) // 2)
    return (base[start:] * (n // (len(base) // 2) + 1))[:n]
def put(z, name, data, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, (2021, 5, 6, 7, 8, 10))
    info.compress_type = method
    z.writestr(info, data)
    if not name.startswith(".."):
        os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
        open(os.path.join(src, name), "wb").write(data)
with zipfile.ZipFile(out, "w") as z:
    if kind == "large":
        put(z, "big/deflated.txt", text(6 << 20))
        put(z, "big/stored.bin", rng.randbytes(5 << 20), zipfile.ZIP_STORED)
        put(z, "small.txt", text(3000))
    else:
        for i in range(120):
            name = "d%d/f%03d.txt" % (i % 3, i)
            if i == 60 and kind == "climb":
                name = "../f060.txt"
            put(z, name, text(40000 + 700 * i))
data = bytearray(open(out, "rb").read())
name = b"d0/f060.txt"
local, central = data.find(name) - 30, data.rfind(name) - 46
if kind == "badcrc":
    for crc in (local + 14, central + 16):
        data[crc] ^= 0x55
if kind == "method":
    for method in (local + 8, central + 10):
        data[method] = 12
open(out, "wb").write(bytes(data))
)";

struct Made {
    QString archive;
    QString src;
};

Made makeArchive(const QTemporaryDir& dir, const QString& kind) {
    const QString script = dir.filePath("make.py");
    writeFile(script, MakeScript);
    Made made {dir.filePath(kind + ".zip"), dir.filePath("src")};
    Run r = run("python3", {script, made.archive, made.src, kind});
    if (r.exitCode != 0) qWarning() << r.out << r.err;
    return made;
}

int threadsOfThisProcess() {
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

QString smallName(int i) { return QString("d%1/f%2.txt").arg(i % 3).arg(i, 3, 10, QChar('0')); }

}  // namespace

class ZipParallelUnpackTest : public QObject {
    Q_OBJECT
private slots:
    void firstFailingEntryEndsTheUnpack_data();
    void firstFailingEntryEndsTheUnpack();
    void cancelStopsAtTheEvent();
    void largeEntriesRoundTrip();
};

void ZipParallelUnpackTest::firstFailingEntryEndsTheUnpack_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("failedEntryLeft");  // d0/f060.txt exists afterwards
    QTest::newRow("none fails") << "many" << 1 << true;
    QTest::newRow("bad CRC") << "badcrc" << 0 << true;
    QTest::newRow("unreadable method") << "method" << 1 << false;
    QTest::newRow("climbing name") << "climb" << 0 << false;
}

// Entries 0..59 are written exactly, entry 60 as the walk leaves it, none after it, for one
// thread and for two alike.
void ZipParallelUnpackTest::firstFailingEntryEndsTheUnpack() {
    QFETCH(QString, kind);
    QFETCH(int, result);
    QFETCH(bool, failedEntryLeft);
    QTemporaryDir dir;
    const Made made = makeArchive(dir, kind);
    QMap<QString, QByteArray> trees[2];
    for (unsigned threads : {1u, 2u}) {
        const QString folder = dir.filePath(QString("exam/paper%1").arg(threads));
        ZipArchiver zip;
        zip.setThreads(threads);
        QCOMPARE(zip.unpack(gbk(made.archive), gbk(folder)), result);
        QMap<QString, QByteArray>& got = trees[threads - 1];
        got = tree(folder);
        for (int i = 0; i < 120; ++i) {
            const QString name = smallName(i);
            if (i < 60 || kind == "many") QCOMPARE(got.value(name), readFile(made.src + "/" + name));
            else if (i > 60) QVERIFY2(!got.contains(name), qPrintable(name));
        }
        QCOMPARE(got.contains(smallName(60)), failedEntryLeft);
    }
    QCOMPARE(trees[0], trees[1]);
    QVERIFY(!QFileInfo::exists(dir.filePath("exam/f060.txt")));
}

// A handler returning false at the event after entry 60 (50 percent) stops the unpack there:
// 1, nothing after that entry, and the reading thread gone when unpack returns.
void ZipParallelUnpackTest::cancelStopsAtTheEvent() {
    QTemporaryDir dir;
    const Made made = makeArchive(dir, "many");
    const int threadsBefore = threadsOfThisProcess();
    for (unsigned threads : {1u, 2u}) {
        ZipArchiver zip;
        zip.setThreads(threads);
        QList<int> seen;
        int threadsDuring = 0;
        zip.bind(ZipArchiver::UnpackProgress, [&](std::int32_t percent) -> std::optional<bool> {
            seen << percent;
            threadsDuring = std::max(threadsDuring, threadsOfThisProcess());
            return percent < 50;
        });
        const QString folder = dir.filePath(QString("paper%1").arg(threads));
        QCOMPARE(zip.unpack(gbk(made.archive), gbk(folder)), 1);
        QCOMPARE(threadsOfThisProcess(), threadsBefore);
        QCOMPARE(threadsDuring, threadsBefore + int(threads) - 1);
        QCOMPARE(seen.size(), 61);
        QCOMPARE(seen.last(), 50);
        const QMap<QString, QByteArray> got = tree(folder);
        QCOMPARE(got.size() - 3, 61);  // the files and their three folders
        for (int i = 0; i <= 60; ++i) QVERIFY(got.contains(smallName(i)));
    }
}

// Entries larger than one piece, deflated and stored, come out byte for byte.
void ZipParallelUnpackTest::largeEntriesRoundTrip() {
    QTemporaryDir dir;
    const Made made = makeArchive(dir, "large");
    const QMap<QString, QByteArray> want = tree(made.src);
    QCOMPARE(want.value("big/deflated.txt").size(), 6 << 20);
    for (unsigned threads : {1u, 2u}) {
        ZipArchiver zip;
        zip.setThreads(threads);
        const QString folder = dir.filePath(QString("paper%1").arg(threads));
        QCOMPARE(zip.unpack(gbk(made.archive), gbk(folder)), 1);
        QVERIFY(tree(folder) == want);
        QCOMPARE(QFileInfo(folder + "/big/stored.bin").lastModified(),
                 QDateTime(QDate(2021, 5, 6), QTime(7, 8, 10)));
    }
}

QTEST_GUILESS_MAIN(ZipParallelUnpackTest)
#include "ZipParallelUnpackTest.moc"
