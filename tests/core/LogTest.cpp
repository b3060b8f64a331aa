// The client's log: one line per event whatever the message holds, UTF-8 from the system's GBK
// texts, one file per run in the folder it is given, a file that stops at its limit, and a
// folder that keeps only the newest files of earlier runs.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>

#include "core/Log.h"
#include "core/Text.h"

using namespace exam;

namespace {

// Every line written while it exists, with the time stamp ("2026-12-12 14:00:00.012 ").
struct Lines {
    Lines() {
        setLogObserver([this](std::string_view line) { all.emplace_back(line); },
                       StandardError::Silent);
    }
    ~Lines() { setLogObserver({}); }
    std::vector<std::string> all;
};

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Points the log at `folder` while it exists.
struct LogFolder {
    explicit LogFolder(const QString& folder) { qputenv(LogFolderVariable, folder.toLocal8Bit()); }
    ~LogFolder() {
        closeLogFile();
        qunsetenv(LogFolderVariable);
    }
};

}  // namespace

class LogTest : public QObject {
    Q_OBJECT
private slots:
    void linesStayOneLine_data();
    void linesStayOneLine();
    void systemTextsBecomeUtf8AndLongOnesAreCut();
    void oneFilePerRunInTheGivenFolder();
    void aFileStopsAtItsLimit();
    void onlyTheNewestFilesAreKept();
    void anUnusableFolderLeavesStandardErrorOnly();
};

void LogTest::linesStayOneLine_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("plain") << QByteArray("connected to 10.0.0.5:19730") << QByteArray("connected to 10.0.0.5:19730");
    QTest::newRow("line feed") << QByteArray("a\nb") << QByteArray("a\\nb");
    QTest::newRow("forged line") << QByteArray("x\r\n2026-01-01 00:00:00.000 exam: started")
                                 << QByteArray("x\\r\\n2026-01-01 00:00:00.000 exam: started");
    QTest::newRow("control bytes") << QByteArray("a\x01\x1b[2Jb\x7f", 8) << QByteArray("a\\x01\\x1b[2Jb\\x7f");
    QTest::newRow("tab") << QByteArray("a\tb") << QByteArray("a b");
    QTest::newRow("utf-8 kept") << QByteArray("考试") << QByteArray("考试");
}

void LogTest::linesStayOneLine() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, written);
    Lines lines;
    logLine("net", std::string_view(message.constData(), std::size_t(message.size())));
    QCOMPARE(lines.all.size(), std::size_t(1));
    const QByteArray line = QByteArray::fromStdString(lines.all[0]);
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} net: ")
                 .match(QString::fromUtf8(line)).hasMatch(), line.constData());
    QCOMPARE(line.mid(24), "net: " + written);
}

void LogTest::systemTextsBecomeUtf8AndLongOnesAreCut() {
    // "年" is C4 EA in GBK and E5 B9 B4 in UTF-8.
    QCOMPARE(QByteArray::fromStdString(logText(Text("\xC4\xEA"))), QByteArray("\xE5\xB9\xB4"));
    std::string many;
    for (int i = 0; i < 130; ++i) many += "\xC4\xEA";
    const std::string cut = logText(Text(many), 120);
    std::string expected;
    for (int i = 0; i < 120; ++i) expected += "\xE5\xB9\xB4";
    QCOMPARE(QByteArray::fromStdString(cut), QByteArray::fromStdString(expected + "... (260 bytes)"));
    QCOMPARE(logText(Text("short"), 120), std::string("short"));
}

void LogTest::oneFilePerRunInTheGivenFolder() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("logs/examclient");  // made with its missing levels
    LogFolder moved(folder);
    const auto path = openLogFile("examclient");
    QVERIFY(path);
    QCOMPARE(QString::fromStdString(logFilePath()), QString::fromStdString(*path));
    const QString name = QFileInfo(QString::fromStdString(*path)).fileName();
    QVERIFY2(QRegularExpression("^examclient-\\d{8}-\\d{6}-\\d+\\.log$").match(name).hasMatch(),
             qPrintable(name));
    QCOMPARE(QFileInfo(QString::fromStdString(*path)).absolutePath(), QDir(folder).absolutePath());
    logf("exam", "examinee %s accepted", logText(Text("\xBF\xBC" "01")).c_str());
    logLine("paper", "second\nline");
    closeLogFile();
    logLine("paper", "after the close");
    const QList<QByteArray> lines = readAll(QString::fromStdString(*path)).split('\n');
    QCOMPARE(lines.size(), 3);  // two lines and the empty rest after the last line feed
    QCOMPARE(lines[0].mid(24), QByteArray("exam: examinee 考01 accepted"));
    QCOMPARE(lines[1].mid(24), QByteArray("paper: second\\nline"));
    QCOMPARE(lines[2], QByteArray());
}

void LogTest::aFileStopsAtItsLimit() {
    QTemporaryDir dir;
    LogFolder moved(dir.path());
    Lines quiet;  // keeps 8 MiB of lines off the test's output
    const auto path = openLogFile("examclient");
    QVERIFY(path);
    const std::string filler(200, 'x');
    const std::uint64_t lines = kLogFileLimit / 200 + 100;
    for (std::uint64_t i = 0; i < lines; ++i) logLine("exam", filler);
    logLine("exam", "one more after the limit");
    const QByteArray contents = readAll(QString::fromStdString(*path));
    QVERIFY(std::uint64_t(contents.size()) <= kLogFileLimit + 200);
    QVERIFY(std::uint64_t(contents.size()) > kLogFileLimit - 300);
    const QList<QByteArray> all = contents.trimmed().split('\n');
    QVERIFY2(all.last().contains("log: this file has reached its limit of 8388608 bytes; later "
                                 "lines go to standard error only"), all.last().constData());
    QVERIFY(!contents.contains("one more after the limit"));
    QCOMPARE(quiet.all.back().substr(24), std::string("exam: one more after the limit"));
}

void LogTest::onlyTheNewestFilesAreKept() {
    QTemporaryDir dir;
    LogFolder moved(dir.path());
    // Earlier runs, oldest first by their names, and files that are not the client's.
    QStringList earlier;
    for (int i = 0; i < kLogFilesKept + 10; ++i) {
        const QString name = QString("examclient-2025%1-080000-%2.log").arg(1000 + i).arg(100 + i);
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        earlier << name;
    }
    for (const char* other : {"examroom-20250101-080000-1.log", "notes.txt"}) {
        QFile file(dir.filePath(other));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const auto path = openLogFile("examclient");
    QVERIFY(path);
    QStringList left = QDir(dir.path()).entryList({"examclient-*.log"}, QDir::Files, QDir::Name);
    QCOMPARE(left.size(), kLogFilesKept);
    QCOMPARE(left.last(), QFileInfo(QString::fromStdString(*path)).fileName());
    QCOMPARE(left.first(), earlier[11]);  // the eleven oldest went
    QVERIFY(QFile::exists(dir.filePath("examroom-20250101-080000-1.log")));
    QVERIFY(QFile::exists(dir.filePath("notes.txt")));
}

void LogTest::anUnusableFolderLeavesStandardErrorOnly() {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LogFolder moved(dir.filePath("blocker/logs"));
    Lines lines;
    QVERIFY(!openLogFile("examclient"));
    QCOMPARE(logFilePath(), std::string());
    QCOMPARE(lines.all.size(), std::size_t(1));
    QVERIFY2(lines.all[0].find("log: no log file: no folder could take it; ") != std::string::npos &&
                 lines.all[0].find("blocker/logs: Not a directory") != std::string::npos,
             lines.all[0].c_str());
}

QTEST_GUILESS_MAIN(LogTest)
#include "LogTest.moc"
