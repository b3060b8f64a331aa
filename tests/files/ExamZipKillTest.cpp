// examzip pack killed with SIGKILL at moments spread over a whole pack of a large folder onto an
// existing archive: after every kill the destination is a whole archive, the old one byte for
// byte or one with the entries of a complete new pack, and the temporary file a kill leaves is
// gone after the next pack.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

#include "ArchiveTestSupport.h"

using namespace testing;

namespace {

constexpr int Kills = 20;

// About 34 MB, so that a pack takes a second or two.
void makeCorpus(const QString& folder) {
    QVERIFY(writePackLoad(folder, 20261212, "text%1.txt", 10, "data%1.bin", 8));
}

// zipfile's account of every entry: name, CRC-32, sizes, method. Empty when zipfile reads no
// archive or finds a damaged entry.
QList<QJsonValue> entriesOf(const QString& archive) {
    QJsonObject z = inspect(archive);
    if (!z.contains("testzip") || !z["testzip"].isNull()) return {};
    QList<QJsonValue> all;
    for (const QJsonValue& v : z["entries"].toArray())
        all << QJsonArray{v["name"], v["crc"], v["size"], v["compressedSize"], v["method"]};
    return all;
}

}  // namespace

class ExamZipKillTest : public QObject {
    Q_OBJECT
private slots:
    void killedPackLeavesAWholeArchive();
};

void ExamZipKillTest::killedPackLeavesAWholeArchive() {
    QTemporaryDir dir;
    const QString src = dir.filePath("paper");
    makeCorpus(src);
    QVERIFY(writeFile(dir.filePath("old/answer.txt"), "the answer packed before"));
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkpath(out));
    const QString archive = out + "/answer.zip";
    const QString reference = dir.filePath("reference.zip");

    QCOMPARE(outcome(run(examzip(), {"pack", dir.filePath("old"), archive})), outcomeOf(1));
    const QByteArray old = readFile(archive);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(outcome(run(examzip(), {"pack", src, reference})), outcomeOf(1));
    const qint64 packMs = qMax<qint64>(clock.elapsed(), 100);
    const QList<QJsonValue> expected = entriesOf(reference);
    QCOMPARE(expected.size(), 18);

    int keptOld = 0, replaced = 0, temporaryLeft = 0;
    for (int kill = 0; kill < Kills; ++kill) {
        QVERIFY(writeFile(archive, old));
        QProcess pack;
        pack.start(examzip(), {"pack", src, archive});
        QVERIFY(pack.waitForStarted(10000));
        // From just after the start to a little past the end of a whole pack.
        QTest::qSleep(int(packMs * 1.2 * kill / (Kills - 1)));
        pack.kill();
        QVERIFY(pack.waitForFinished(10000));

        const QStringList left = temporaries(out);
        QVERIFY2(left.size() <= 1, qPrintable(left.join(' ')));  // earlier ones were removed
        temporaryLeft += left.size();
        const QByteArray now = readFile(archive);
        if (now == old) {
            ++keptOld;
            continue;
        }
        ++replaced;
        Run unzip = run("unzip", {"-t", "-q", archive});
        QVERIFY2(unzip.exitCode == 0, qPrintable(QString("kill %1: %2").arg(kill).arg(unzip.out + unzip.err)));
        QVERIFY2(entriesOf(archive) == expected, qPrintable(QString("kill %1").arg(kill)));
    }
    qInfo("pack %lld ms; %d kills: old archive kept %d, new archive %d, temporary left %d",
          packMs, Kills, keptOld, replaced, temporaryLeft);
    // The earliest kills come before any new archive can be in place.
    QVERIFY(keptOld > 0);

    QCOMPARE(outcome(run(examzip(), {"pack", src, archive})), outcomeOf(1));
    QCOMPARE(temporaries(out), QStringList());
    QCOMPARE(entriesOf(archive), expected);
}

QTEST_GUILESS_MAIN(ExamZipKillTest)
#include "ExamZipKillTest.moc"
