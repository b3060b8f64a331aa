// The examzip command line, run as its own process: results as the last line, exit status, and
// share modes that hold across processes.
#include <QtTest>

#include "ArchiveTestSupport.h"
#include "files/FileAccess.h"

using namespace exam;
using namespace testing;

namespace {

QByteArray rows(const QString& archive) { return run(examzip(), {"list", archive}).out; }

}  // namespace

class ExamZipTest : public QObject {
    Q_OBJECT
private slots:
    void results_data();
    void results();
    void helpExplainsBoth();
    void destinationHeldByAnotherProcess();
    void listShowsTheEntriesWithTheirNamesInUtf8();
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

// The listing against Python's zipfile, which reads the same central directory independently:
// the system's own archive (GBK names) and one of another tool (names flagged as UTF-8).
void ExamZipTest::listShowsTheEntriesWithTheirNamesInUtf8() {
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("源文件夹/答案.txt"), "answer"));
    QVERIFY(writeFile(dir.filePath("源文件夹/子目录/程序.c"), QByteArray(5000, 'x')));
    QCOMPARE(run(examzip(), {"pack", dir.filePath("源文件夹"), dir.filePath("gbk.zip")}).exitCode, 0);
    QCOMPARE(run("python3", {"-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    z.writestr('试题/一.txt', 'one')\n",
                             dir.filePath("utf8.zip")}).exitCode, 0);
    for (const char* name : {"gbk.zip", "utf8.zip"}) {
        const QString archive = dir.filePath(name);
        Run listed = run(examzip(), {"list", archive});
        QCOMPARE(listed.exitCode, 0);
        // What zipfile reads: name (GBK where not flagged UTF-8), size, packed size, CRC.
        Run truth = run("python3", {"-c",
                                    "import sys, zipfile\n"
                                    "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                    "    n = i.filename if i.flag_bits & 0x800 else "
                                    "i.orig_filename.encode('cp437').decode('gbk')\n"
                                    "    print('%d %d %08x %s' % (i.file_size, i.compress_size, i.CRC, n))\n",
                                    archive});
        QCOMPARE(truth.exitCode, 0);
        const QList<QByteArray> rows = listed.out.trimmed().split('\n');
        const QList<QByteArray> expected = truth.out.trimmed().split('\n');
        QCOMPARE(rows.size(), expected.size() + 2);  // a heading and a total
        QVERIFY(rows.first().contains("Name"));
        for (int i = 0; i < expected.size(); ++i) {
            const QList<QByteArray> want = expected[i].split(' ');
            const QList<QByteArray> got = rows[i + 1].simplified().split(' ');
            QCOMPARE(got.size(), 7);
            QCOMPARE(got[0], want[0]);  // size
            QCOMPARE(got[1], want[1]);  // packed size
            QCOMPARE(got[5], want[2]);  // CRC-32
            QCOMPARE(got[6], want[3]);  // name, UTF-8
            QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d$").match(got[3]).hasMatch());
        }
        QVERIFY(rows.last().endsWith(QByteArray::number(expected.size()) + " entries"));
    }
    QVERIFY(rows(dir.filePath("gbk.zip")).contains("子目录/程序.c"));
    Run junk = run(examzip(), {"list", dir.filePath("源文件夹/答案.txt")});
    QCOMPARE(junk.exitCode, 1);
    QVERIFY(junk.out.isEmpty());
}

QTEST_GUILESS_MAIN(ExamZipTest)
#include "ExamZipTest.moc"
