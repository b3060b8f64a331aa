// The examzip command line, run as its own process: results as the last line, exit status, and
// share modes that hold across processes.
#include <QtTest>

#include "ArchiveTestSupport.h"
#include "files/FileAccess.h"

using namespace exam;
using namespace testing;

namespace {
}  // namespace

class ExamZipTest : public QObject {
    Q_OBJECT
private slots:
    void results_data();
    void results();
    void helpExplainsBoth();
    void destinationHeldByAnotherProcess();
};

void ExamZipTest::results_data() {
    QTest::addColumn<QStringList>("args");  // @ is the temporary folder
    QTest::addColumn<int>("result");
    QTest::newRow("pack") << QStringList{"pack", "@/源文件夹", "@/答案.zip"} << 1;
    QTest::newRow("pack, missing source") << QStringList{"pack", "@/none", "@/a.zip"} << -1;
    QTest::newRow("pack, missing folder of the destination") << QStringList{"pack", "@/源文件夹", "@/no/a.zip"} << 0;
    QTest::newRow("unpack") << QStringList{"unpack", "@/ready.zip", "@/试卷"} << 1;
    QTest::newRow("unpack, not an archive") << QStringList{"unpack", "@/源文件夹/a.txt", "@/x"} << 0;
    QTest::newRow("unpack, missing archive") << QStringList{"unpack", "@/none.zip", "@/x"} << -1;
}

void ExamZipTest::results() {
    QFETCH(QStringList, args);
    QFETCH(int, result);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("源文件夹/a.txt"), "answer"));
    QVERIFY(writeFile(dir.filePath("源文件夹/子目录/b.txt"), "more"));
    QCOMPARE(outcome(run(examzip(), {"pack", dir.filePath("源文件夹"), dir.filePath("ready.zip")})),
             outcomeOf(1));
    for (QString& a : args) a.replace("@", dir.path());
    QCOMPARE(outcome(run(examzip(), args)), outcomeOf(result));
    if (args[0] == "pack" && result == 1)
        QCOMPARE(run("unzip", {"-t", "-q", args[2]}).exitCode, 0);
    if (args[0] == "unpack" && result == 1)
        QCOMPARE(readFile(dir.filePath("试卷/子目录/b.txt")), QByteArray("more"));
}

void ExamZipTest::helpExplainsBoth() {
    Run r = run(examzip(), {"--help"});
    QVERIFY(r.finished && !r.crashed);
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains("examzip pack SOURCE DESTINATION"));
    QVERIFY(r.out.contains("examzip unpack ARCHIVE FOLDER"));
    // A wrong command line: the usage on standard error, status 2, no result.
    Run wrong = run(examzip(), {"pack"});
    QVERIFY(wrong.finished && !wrong.crashed);
    QCOMPARE(wrong.exitCode, 2);
    QCOMPARE(wrong.out, QByteArray());
    QVERIFY(wrong.err.contains("examzip pack SOURCE DESTINATION"));
}

// This process holds the destination open; the archive writer in another process shares with no
// one, so it is refused by the advisory markers both sides take.
void ExamZipTest::destinationHeldByAnotherProcess() {
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("src/a.txt"), "answer"));
    const QString archive = dir.filePath("a.zip");
    QVERIFY(writeFile(archive, "old"));
    FileNumber held = openFile(gbk(archive), OpenMode::Read, ShareMode::DenyNone);
    QVERIFY(held != 0);
    Run r = run(examzip(), {"pack", dir.filePath("src"), archive});
    closeFile(held);
    QCOMPARE(outcome(r), outcomeOf(0));
    QCOMPARE(readFile(archive), QByteArray("old"));
    QCOMPARE(outcome(run(examzip(), {"pack", dir.filePath("src"), archive})), outcomeOf(1));
}

QTEST_GUILESS_MAIN(ExamZipTest)
#include "ExamZipTest.moc"
