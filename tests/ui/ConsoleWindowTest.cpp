// ConsoleWindow: the waiting page and its listeners, the paper stream, the start trigger (with a
// clock of the test's own and once with the real one), the countdown, the end, the remote end
// and the collection of the answer archive, against plain-socket peers on the fixed ports and
// real files in a temporary folder.
#include <QtTest>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>

#include "ExamWindowFixture.h"
#include "../net/LogCapture.h"
#include "../support/TextBytesQt.h"
#include "clock/DateTime.h"
#include "clock/IntervalTimer.h"
#include "files/ZipArchiver.h"
#include "net/ExamProtocol.h"
#include "ui/ConsoleWindow.h"
#include "ui/PlatformQt.h"
#include "ui/WindowQt.h"

using namespace exam;
using namespace exam::test;
using flow::at;
using flow::console;
using flow::Invigilator;
using flow::period;
using flow::readFile;
using flow::Service;
using flow::zipNames;

namespace {

constexpr const char* kServer = "127.0.0.5";

QString label(const char* name) { return flow::text(WindowId::Console, name); }
void setLabel(const char* name, const char* utf8) {
    flow::console().setText(Text::fromUtf8(name), Text::fromUtf8(utf8));
}

}  // namespace

Q_DECLARE_METATYPE(exam::DateTime)

class ConsoleWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The input lock has no desktop to grab here; it must not find one of the developer's.
        qunsetenv("DISPLAY");
    }
    void init();
    void cleanup();

    void opensOnTheWaitingPageWithItsListeners();
    void paperStreamIsAppendedPieceByPiece();
    void startTrigger_data();
    void startTrigger();
    void realTicksStartTheExamAtTheStartSecond();
    void countdown_data();
    void countdown();
    void endOfTimeReportsAndPacks();
    void remoteEnd_data();
    void remoteEnd();
    void collectorsShareOneArchive();
    void staleArchiveIsNotUnpacked();
    void anExamWithoutItsPaperSaysSo_data();
    void anExamWithoutItsPaperSaysSo();
    void aConsoleThatOpensLateJoinsTheRunningExam_data();
    void aConsoleThatOpensLateJoinsTheRunningExam();
    void aConsoleThatOpensAfterTheEndEndsAtOnce();

private:
    // Opens the console as the start button does (the confirmation window under it), with the
    // test's clock at `opening`.
    void openConsole(DateTime opening);
    // The start sequence through one tick at the start time.
    void startExam();
    QString folder(const QString& name = QString()) const {
        return dir_->path() + "/exam/" + (name.isEmpty() ? QString() : "2024001" + name);
    }

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<WindowSystem> system_;
};

void ConsoleWindowTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QDir().mkpath(folder());
    system_ = flow::openTestExam(kServer, dir_->path(), folder());
}

void ConsoleWindowTest::cleanup() {
    flow::closeTestExam(system_);
}

void ConsoleWindowTest::openConsole(DateTime opening) {
    flow::testNow = opening;
    QVERIFY(openWindow(WindowId::Confirm, Modality::Modeless));
    QVERIFY(openWindow(WindowId::Console, Modality::Modeless));
}

void ConsoleWindowTest::startExam() {
    flow::testNow = at(9, 30, 0);
    onStartTrigger(console());
    QCOMPARE(flow::consolePage(), 1);
}

void ConsoleWindowTest::opensOnTheWaitingPageWithItsListeners() {
    // Nothing listens on the paper service's port.
    openConsole(at(9, 0, 0));
    QVERIFY(!qtWidget(flow::window(WindowId::Confirm))->isVisible());
    QVERIFY(qtWidget(console())->isVisible());
    QCOMPARE(flow::consolePage(), 0);
    QCOMPARE(label("标签1"), QString("请等待监考员发出开始考试指令"));
    QCOMPARE(label("标签5"), QString("考试开始前请不要进行任何操作"));
    QCOMPARE(label("时间标签"), QString(" "));
    QCOMPARE(period("时钟1"), 1000);
    QCOMPARE(period("时钟2"), 0);
    QCOMPARE(period("时钟3"), 500);

    // Both listeners accept; a collector before any packing receives nothing and stays open.
    Invigilator collector(CollectListener);
    QVERIFY(collector.fd.valid());
    bool open = false;
    QCOMPARE(collector.receiveFor(300, &open), QByteArray());
    QVERIFY(open);

    // The timers run: the first tick writes the time.
    flow::testNow = at(9, 0, 1);
    QTRY_COMPARE_WITH_TIMEOUT(label("时间标签"), QString("2024年6月1日9时0分1秒"), 3000);
    QCOMPARE(flow::consolePage(), 0);
    QCOMPARE(label("分钟标签"), QString("标签"));
    QCOMPARE(label("秒标签"), QString("标签"));

    // The finish port accepts too (what a finish does is tried below).
    QVERIFY(peer::connectTo("127.0.0.1", FinishListener).valid());
    QTRY_COMPARE(flow::consolePage(), 2);
}

void ConsoleWindowTest::paperStreamIsAppendedPieceByPiece() {
    Service paper("127.0.0.1", PaperService);
    QVERIFY(paper.listening());
    openConsole(at(9, 0, 0));
    QVERIFY(paper.accept());
    const QString archive = folder(".zip");
    QByteArray sent;
    for (const int size : {10, 1, 7}) {
        const QByteArray piece = QByteArray::fromStdString(peer::pattern(sent.size() + size)).mid(sent.size());
        QVERIFY(paper.send(piece));
        sent += piece;
        QTRY_COMPARE(readFile(archive), sent);
    }
    QCOMPARE(QFileInfo(archive).size(), 18);
    QCOMPARE(paper.received(), QByteArray());
}

void ConsoleWindowTest::startTrigger_data() {
    QTest::addColumn<QByteArray>("start");  // UTF-8
    QTest::addColumn<DateTime>("opening");
    QTest::addColumn<QList<DateTime>>("ticks");
    QTest::addColumn<int>("startingTick");  // 0: never
    const QByteArray start = "2024年6月1日9时30分";
    const DateTime opening = at(9, 29, 0);
    QTest::newRow("a second before, then the start second")
        << start << opening << QList<DateTime>{at(9, 29, 59), at(9, 30, 0)} << 2;
    QTest::newRow("a tick delayed across the start second")
        << start << opening << QList<DateTime>{at(9, 29, 59), at(9, 30, 2), at(9, 30, 3)} << 2;
    QTest::newRow("first tick late, past the start second")
        << start << opening << QList<DateTime>{at(9, 30, 1)} << 1;
    QTest::newRow("clock set back before the start")
        << start << opening << QList<DateTime>{at(9, 29, 58), at(9, 20, 0), at(9, 30, 0)} << 3;
    QTest::newRow("unreadable start time") << QByteArray("100年1月1日") << opening
                                           << QList<DateTime>{at(9, 29, 59), at(9, 30, 0)} << 0;
    QTest::newRow("no schedule") << QByteArray() << opening << QList<DateTime>{at(9, 30, 0)} << 0;
}

void ConsoleWindowTest::startTrigger() {
    QFETCH(QByteArray, start);
    QFETCH(DateTime, opening);
    QFETCH(QList<DateTime>, ticks);
    QFETCH(int, startingTick);
    clientState().startTimeText = Text::fromUtf8(start.toStdString());
    openConsole(opening);
    for (int i = 0; i < ticks.size(); ++i) {
        flow::testNow = ticks[i];
        onStartTrigger(console());
        QCOMPARE(label("时间标签"), QString::fromStdString(formatDateTime(ticks[i]).toUtf8()));
        QCOMPARE(flow::consolePage(), i + 1 >= startingTick && startingTick > 0 ? 1 : 0);
    }
}

void ConsoleWindowTest::realTicksStartTheExamAtTheStartSecond() {
    setClockSource(nullptr);
    Service startReport(kServer, StartReport);
    // A start two seconds ahead starts the exam at the first tick in or after its second.
    const DateTime start{currentDateTime().oleDate + 2.0 / 86400};
    clientState().startTimeText = formatDateTime(start);
    openConsole(currentDateTime());
    QTRY_COMPARE_WITH_TIMEOUT(flow::consolePage(), 1, 5000);
    QVERIFY(wholeSeconds(currentDateTime()) - wholeSeconds(start) <= 1);
    QCOMPARE(period("时钟1"), 0);
    QCOMPARE(period("时钟2"), 1000);
    QCOMPARE(period("时钟3"), 0);
    QCOMPARE(label("分钟标签"), QString("1"));
    QCOMPARE(label("秒标签"), QString("0"));
    QVERIFY(startReport.accept());
    QTRY_COMPARE(startReport.received(), QByteArray("A7"));
}

void ConsoleWindowTest::countdown_data() {
    QTest::addColumn<QByteArray>("minutes");  // UTF-8
    QTest::addColumn<QByteArray>("afterFirstTick");
    QTest::addColumn<int>("endingTick");  // 0: never by itself
    QTest::newRow("1") << QByteArray("1") << QByteArray("0") << 61;
    QTest::newRow("0") << QByteArray("0") << QByteArray("0") << 1;
    QTest::newRow("2") << QByteArray("2") << QByteArray("1") << 121;
    QTest::newRow("leading blank 45") << QByteArray(" 45") << QByteArray("44") << 2701;
    QTest::newRow("full-width 45") << QByteArray("４５") << QByteArray("44") << 2701;
    QTest::newRow("empty") << QByteArray() << QByteArray("-1") << 0;
    QTest::newRow("00") << QByteArray("00") << QByteArray("-1") << 0;
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("-1") << 0;
    QTest::newRow("-5") << QByteArray("-5") << QByteArray("-6") << 0;
    QTest::newRow("1.5") << QByteArray("1.5") << QByteArray("0.5") << 0;
}

void ConsoleWindowTest::countdown() {
    QFETCH(QByteArray, minutes);
    QFETCH(QByteArray, afterFirstTick);
    QFETCH(int, endingTick);
    clientState().minutesText = Text::fromUtf8(minutes.toStdString());
    clientState().serverAddress = Text("127.0.0.99");  // no end report service: refused at once
    openConsole(at(9, 29, 0));
    startExam();
    QCOMPARE(label("分钟标签").toUtf8(), minutes);
    QCOMPARE(label("秒标签"), QString("0"));
    // The test ticks by itself.
    console().timer(GBK("时钟2")).setPeriod(0);
    const int ticks = endingTick > 0 ? endingTick : 3 * 60 + 5;
    for (int k = 1; k <= ticks; ++k) {
        console().timer(GBK("时钟2")).setPeriod(1000);
        onCountdown(console());
        const bool ended = period("时钟2") == 0;
        QCOMPARE(ended, k == endingTick);
        if (ended) break;
        console().timer(GBK("时钟2")).setPeriod(0);
        if (k == 1) QCOMPARE(label("分钟标签").toUtf8(), afterFirstTick);
        const int seconds = label("秒标签").toInt();
        QVERIFY(seconds >= 0 && seconds <= 59);
        QCOMPARE(label("秒标签"), QString::number(seconds));
        if (endingTick > 0 && k == endingTick - 1) {
            QCOMPARE(label("分钟标签"), QString("0"));
            QCOMPARE(label("秒标签"), QString("0"));
        }
    }
    if (endingTick > 0) {
        QCOMPARE(flow::consolePage(), 2);
        QCOMPARE(period("时钟3"), 50);
        QCOMPARE(label("分钟标签"), QString("0"));
        QCOMPARE(label("秒标签"), QString("0"));
    } else {
        QCOMPARE(flow::consolePage(), 1);
        QCOMPARE(period("时钟3"), 0);
    }
}

void ConsoleWindowTest::endOfTimeReportsAndPacks() {
    Service endReport(kServer, EndReport);
    clientState().minutesText = Text("0");
    QVERIFY(flow::writeFile(folder("/answer.txt"), "x = 42\n"));
    QVERIFY(flow::writeFile(folder("/sub/deeper/notes.txt"), "notes"));
    QVERIFY(QDir().mkpath(folder("/sub/empty")));
    openConsole(at(9, 29, 0));
    startExam();
    onCountdown(console());
    QCOMPARE(flow::consolePage(), 2);
    QCOMPARE(period("时钟2"), 0);
    QCOMPARE(period("时钟3"), 50);
    QVERIFY(endReport.accept());
    QTRY_COMPARE(endReport.received(), QByteArray("A7"));
    QCOMPARE(zipNames(folder("rezip.zip")),
             QStringList({"answer.txt", "sub/", "sub/deeper/", "sub/deeper/notes.txt", "sub/empty/"}));

    // A collector after the end receives exactly the archive, without asking.
    Invigilator collector(CollectListener);
    const QByteArray archive = readFile(folder("rezip.zip"));
    QCOMPARE(collector.receive(archive.size()), archive);
    bool open = false;
    QCOMPARE(collector.receiveFor(200, &open), archive);
    QVERIFY(open);
}

void ConsoleWindowTest::remoteEnd_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("before the start") << "before";
    QTest::newRow("during the countdown") << "during";
    QTest::newRow("after the end") << "after";
}

void ConsoleWindowTest::remoteEnd() {
    QFETCH(QString, when);
    Service endReport(kServer, EndReport);
    clientState().minutesText = Text("2");
    QVERIFY(flow::writeFile(folder("/answer.txt"), "first"));
    openConsole(at(9, 29, 0));
    if (when != "before") {
        startExam();
        onCountdown(console());  // 1 and 59
        onCountdown(console());  // 1 and 58
    }
    if (when == "after") {
        clientState().minutesText = Text("0");
        setLabel("分钟标签", "0");
        setLabel("秒标签", "0");
        onCountdown(console());
        QCOMPARE(flow::consolePage(), 2);
        QVERIFY(endReport.accept());
        QTRY_COMPARE(endReport.received(), QByteArray("A7"));
        QVERIFY(flow::writeFile(folder("/answer.txt"), "changed after the end"));
    }
    const QByteArray archiveBefore = readFile(folder("rezip.zip"));
    const QString minutesBefore = label("分钟标签");
    const QString secondsBefore = label("秒标签");

    // No paper folder yet before the start: nothing is packed.
    if (when == "before") QVERIFY(QDir(folder("/")).removeRecursively());
    Invigilator finisher(FinishListener);
    if (when == "before") {
        // Nothing sent, and the connection stays open.
        QTRY_COMPARE(flow::consolePage(), 2);
        bool open = false;
        QCOMPARE(finisher.receiveFor(300, &open), QByteArray());
        QVERIFY(open);
        QCOMPARE(period("时钟3"), 50);
        QCOMPARE(period("时钟1"), 1000);
        // The start still comes, and the exam runs.
        startExam();
        QCOMPARE(period("时钟3"), 0);
        QCOMPARE(period("时钟2"), 1000);
        QCOMPARE(label("分钟标签"), QString("2"));
        return;
    }
    const QString archive = folder("rezip.zip");
    QTRY_VERIFY(readFile(archive) != archiveBefore);
    QCOMPARE(flow::consolePage(), 2);
    const QByteArray bytes = readFile(archive);
    QCOMPARE(finisher.receive(bytes.size()), bytes);
    QCOMPARE(zipNames(archive), QStringList({"answer.txt"}));
    QCOMPARE(period("时钟2"), 0);
    QCOMPARE(period("时钟3"), 50);
    QCOMPARE(label("分钟标签"), minutesBefore);
    QCOMPARE(label("秒标签"), secondsBefore);
    if (when == "after") {
        QProcess unzip;
        unzip.start("unzip", {"-p", archive, "answer.txt"});
        QVERIFY(unzip.waitForFinished(10000));
        QCOMPARE(unzip.readAllStandardOutput(), QByteArray("changed after the end"));
    } else {
        // No end report on this road.
        QTest::qWait(200);
        QVERIFY(!endReport.connectionWaiting());
    }
}

void ConsoleWindowTest::collectorsShareOneArchive() {
    clientState().minutesText = Text("0");
    QByteArray noise(24 << 20, '\0');
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QVERIFY(flow::writeFile(folder("/big.bin"), noise));
    openConsole(at(9, 29, 0));
    startExam();
    onCountdown(console());
    const QByteArray archive = readFile(folder("rezip.zip"));
    QVERIFY(archive.size() > (1 << 20));
    // Two collectors that do not read while the client sends: both get every byte, identical.
    Invigilator first(CollectListener, "127.0.0.1");
    Invigilator second(CollectListener, "127.0.0.2");
    QTest::qWait(200);
    QCOMPARE(second.receive(archive.size()), archive);
    QCOMPARE(first.receive(archive.size()), archive);
}

void ConsoleWindowTest::staleArchiveIsNotUnpacked() {
    // An earlier run's complete paper at the paper archive's path.
    QTemporaryDir source;
    QVERIFY(flow::writeFile(source.filePath("old/old-paper.txt"), "old paper"));
    ZipArchiver zip;
    QCOMPARE(zip.pack(Text(source.filePath("old").toStdString()),
                      Text(folder(".zip").toStdString())), 1);
    QVERIFY(flow::writeFile(source.filePath("new/new-paper.txt"), QByteArray::fromStdString(peer::pattern(100000))));
    QCOMPARE(zip.pack(Text(source.filePath("new").toStdString()),
                      Text(source.filePath("new.zip").toStdString())), 1);
    const QByteArray newPaper = readFile(source.filePath("new.zip"));
    // What the examinee already has in the paper folder stays.
    QVERIFY(flow::writeFile(folder("/kept.txt"), "kept"));

    Service paper("127.0.0.1", PaperService);
    openConsole(at(9, 29, 0));
    QVERIFY(paper.accept());
    QVERIFY(paper.send(newPaper.left(newPaper.size() / 2)));
    QTRY_COMPARE(readFile(folder(".zip")), newPaper.left(newPaper.size() / 2));
    startExam();
    QVERIFY(!QFileInfo::exists(folder("/old-paper.txt")));
    QVERIFY(QFileInfo::exists(folder("/kept.txt")));

    // The same with the whole new stream: its entries are unpacked.
    flow::closeAll();
    openConsole(at(9, 29, 0));
    QVERIFY(paper.accept());
    QVERIFY(paper.send(newPaper));
    QTRY_COMPARE(readFile(folder(".zip")), newPaper);
    startExam();
    QCOMPARE(readFile(folder("/new-paper.txt")), QByteArray::fromStdString(peer::pattern(100000)));
    QVERIFY(!QFileInfo::exists(folder("/old-paper.txt")));
    QVERIFY(QFileInfo::exists(folder("/kept.txt")));
}

void ConsoleWindowTest::anExamWithoutItsPaperSaysSo_data() {
    QTest::addColumn<QString>("prefix");   // under the test's folder; "blocker" is a file there
    QTest::addColumn<QString>("paper");    // "whole", "half" or "none"
    QTest::addColumn<QString>("waiting");  // the console's line while it waits ("" for none)
    QTest::addColumn<QString>("started");  // and after the start
    QTest::addColumn<QByteArray>("logged");
    const QString folderLine = "考试文件夹无法写入，请举手联系监考员";
    const QString paperLine = "试题未能打开，请举手联系监考员";
    QTest::newRow("missing folders are made") << "new/exam/" << "whole" << "" << ""
                                              << QByteArray("paper: folder %1/new/exam/ made");
    QTest::newRow("folder under a file") << "blocker/exam/" << "whole" << folderLine << folderLine
                                         << QByteArray("paper: folder %1/blocker/exam/ cannot be made: %1/blocker is a file, not a folder");
    QTest::newRow("no paper arrives") << "exam/" << "none" << "" << paperLine
                                      << QByteArray("paper: nothing of the paper arrived; the paper folder is empty: there is no paper");
    QTest::newRow("half a paper") << "exam/" << "half" << "" << paperLine
                                  << QByteArray("paper: the paper archive is not whole at the start");
}

// A paper that cannot be stored or opened never looks like an ordinary exam: the console says so
// in one line on its own page, the log says why, and the exam still starts and ends on time.
void ConsoleWindowTest::anExamWithoutItsPaperSaysSo() {
    QFETCH(QString, prefix);
    QFETCH(QString, paper);
    QFETCH(QString, waiting);
    QFETCH(QString, started);
    QFETCH(QByteArray, logged);
    QVERIFY(flow::writeFile(dir_->filePath("blocker"), "a file where a folder should be"));
    clientState().paperFolder = Text::fromUtf8((dir_->path() + "/" + prefix).toStdString());
    QTemporaryDir source;
    QVERIFY(flow::writeFile(source.filePath("paper/题目.txt"), "question"));
    ZipArchiver zip;
    QCOMPARE(zip.pack(Text::fromUtf8(source.filePath("paper").toStdString()),
                      Text::fromUtf8(source.filePath("paper.zip").toStdString())), 1);
    const QByteArray archive = readFile(source.filePath("paper.zip"));

    peer::LogCapture log;
    Service service("127.0.0.1", PaperService);
    openConsole(at(9, 29, 0));
    QCOMPARE(label("提示标签"), waiting.isEmpty() ? QString(" ") : waiting);
    QVERIFY(service.accept());
    if (paper != "none") {
        QVERIFY(service.send(paper == "whole" ? archive : archive.left(archive.size() / 2)));
        QTRY_VERIFY(!log.with("paper: receiving the paper into").empty());
        QTest::qWait(100);
    }
    startExam();
    QCOMPARE(label("提示标签"), started.isEmpty() ? QString(" ") : started);
    const QString paperFolder = dir_->path() + "/" + prefix + "2024001";
    QCOMPARE(QFileInfo::exists(paperFolder + "/题目.txt"), started.isEmpty());
    const QByteArray expected = QByteArray(logged).replace("%1", dir_->path().toUtf8());
    QVERIFY2(!log.with(expected.toStdString()).empty(), expected.constData());
    QCOMPARE(int(log.with("exam: the console asks the examinee to call the invigilator").size()),
             started.isEmpty() ? 0 : 1);
    QCOMPARE(period("时钟2"), 1000);  // the exam runs all the same
}

void ConsoleWindowTest::aConsoleThatOpensLateJoinsTheRunningExam_data() {
    QTest::addColumn<bool>("restarted");  // the paper folder holds the paper and answers already
    QTest::addColumn<bool>("paperComes");
    QTest::newRow("restarted, the paper streamed again") << true << true;
    QTest::newRow("restarted, no paper service") << true << false;
    QTest::newRow("first login after the start") << false << true;
}

// A console that opens at 9:40 of an exam that started at 9:30 for 60 minutes joins it at the
// first tick once it has its paper, with the 50 minutes the room has left, and never touches a
// file the examinee may have changed.
void ConsoleWindowTest::aConsoleThatOpensLateJoinsTheRunningExam() {
    QFETCH(bool, restarted);
    QFETCH(bool, paperComes);
    clientState().minutesText = Text("60");
    QTemporaryDir source;
    QVERIFY(flow::writeFile(source.filePath("paper/题目.txt"), "question"));
    QVERIFY(flow::writeFile(source.filePath("paper/答题.txt"), "answer here"));
    QVERIFY(flow::writeFile(source.filePath("paper/附件/表.csv"), "a,b"));
    ZipArchiver zip;
    QCOMPARE(zip.pack(Text::fromUtf8(source.filePath("paper").toStdString()),
                      Text::fromUtf8(source.filePath("paper.zip").toStdString())), 1);
    if (restarted) {
        QVERIFY(flow::writeFile(folder("/题目.txt"), "question"));
        QVERIFY(flow::writeFile(folder("/答题.txt"), "the examinee's answer so far"));
        QVERIFY(flow::writeFile(folder("/草稿.txt"), "the examinee's own file"));
    }
    Service paper("127.0.0.1", PaperService);
    Service startReport(kServer, StartReport);
    peer::LogCapture log;
    openConsole(at(9, 40, 0));
    QCOMPARE(flow::consolePage(), 0);
    QCOMPARE(period("时钟3"), 500);
    if (paperComes) {
        QVERIFY(paper.accept());
        QVERIFY(paper.send(readFile(source.filePath("paper.zip"))));
        QTRY_VERIFY(!log.with("paper: the paper archive is whole").empty());
    }
    flow::testNow = at(9, 40, 1);
    onStartTrigger(console());
    QCOMPARE(flow::consolePage(), 1);
    QCOMPARE(period("时钟1"), 0);
    QCOMPARE(period("时钟2"), 1000);
    QCOMPARE(period("时钟3"), 0);
    // 9:40:01 is 601 s into 60 minutes: 2999 s left, the countdown's state after tick 601.
    QCOMPARE(label("分钟标签"), QString("49"));
    QCOMPARE(label("秒标签"), QString("59"));
    QVERIFY(startReport.accept());
    QTRY_COMPARE(startReport.received(), QByteArray("A7"));
    const QByteArray answer = restarted ? "the examinee's answer so far" : "answer here";
    QCOMPARE(readFile(folder("/答题.txt")), answer);
    QCOMPARE(readFile(folder("/题目.txt")), QByteArray("question"));
    QCOMPARE(QFileInfo::exists(folder("/附件/表.csv")), paperComes);
    QCOMPARE(QFileInfo::exists(folder("/草稿.txt")), restarted);
    QCOMPARE(label("提示标签"), QString(" "));
    QCOMPARE(log.with("exam: the console joins the running exam").size(), 1);
    // The countdown goes on from there: one tick later it reads 49:58.
    onCountdown(console());
    QCOMPARE(label("秒标签"), QString("58"));
}

// A console that opens after the room's end second (9:00 for 10 minutes, opened at 9:30) ends
// at its first tick as the room did: the end page, the lock every 50 ms, the end report and the
// answers packed for the invigilator.
void ConsoleWindowTest::aConsoleThatOpensAfterTheEndEndsAtOnce() {
    clientState().startTimeText = formatDateTime(at(9, 0, 0));
    clientState().minutesText = Text("10");
    QVERIFY(flow::writeFile(folder("/answers.txt"), "answers written before the restart"));
    Service endReport(kServer, EndReport);
    openConsole(at(9, 30, 0));
    QCOMPARE(flow::consolePage(), 0);
    flow::testNow = at(9, 30, 1);
    onStartTrigger(console());
    QCOMPARE(flow::consolePage(), 2);
    QCOMPARE(period("时钟1"), 0);
    QCOMPARE(period("时钟2"), 0);
    QCOMPARE(period("时钟3"), 50);
    QVERIFY(endReport.accept());
    QTRY_COMPARE(endReport.received(), QByteArray("A7"));
    QCOMPARE(zipNames(folder("rezip.zip")), QStringList{"answers.txt"});
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    ConsoleWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ConsoleWindowTest.moc"
