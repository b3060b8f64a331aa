// Who may use the invigilator's ports of the console (collect 18730, finish 18731), as set by
// [Invigilator] Allow of a real config.ini: peers of plain sockets bound to other loopback
// addresses collect and finish, or are closed at once without ending anything, and the log says
// which peer was refused and why a list could not be read.
#include <QtTest>

#include <QDir>
#include <QProcess>

#include "ExamWindowFixture.h"
#include "../net/LogCapture.h"
#include "clock/DateTime.h"
#include "clock/IntervalTimer.h"
#include "net/ExamProtocol.h"
#include "ui/ConsoleWindow.h"
#include "ui/PlatformQt.h"

using namespace exam;
using flow::at;
using flow::ConfigFolder;
using flow::console;
using flow::Invigilator;
using flow::period;
using flow::readFile;
using flow::writeFile;
using flow::zipNames;

namespace {

// Connections made from inside the console's creation, before its handler: the listeners
// already listen, so the system completes them and they wait to be accepted.
std::vector<std::unique_ptr<Invigilator>> early;
void connectEarlyThenCreate(Window& window) {
    early.push_back(std::make_unique<Invigilator>(FinishListener, "127.0.0.3"));
    early.push_back(std::make_unique<Invigilator>(CollectListener, "127.0.0.3"));
    early.push_back(std::make_unique<Invigilator>(CollectListener, "127.0.0.2"));
    onConsoleCreated(window);
}

QByteArrayList linesWith(const std::vector<std::string>& lines, const QByteArray& part) {
    QByteArrayList found;
    for (const std::string& text : lines) {
        const QByteArray line = QByteArray::fromStdString(text);
        if (line.contains(part)) found.append(line);
    }
    return found;
}

}  // namespace

class InvigilatorAccessTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qunsetenv("DISPLAY"); }
    void init();
    void cleanup();

    void collectAndFinish_data();
    void collectAndFinish();
    void connectionsBeforeTheCreationHandlerAreJudged();

private:
    // Opens the console as the start button does and lets the exam start: the countdown runs.
    void openAndStart();
    QString folder(const QString& name = QString()) const {
        return dir_->path() + "/exam/" + (name.isEmpty() ? QString() : "2024001" + name);
    }

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<WindowSystem> system_;
    QByteArray stale_ = "an answer archive left by an earlier run";
};

void InvigilatorAccessTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    // No report services there: the reports fail at once.
    flow::scheduleTestExam("127.0.0.99", folder(), "30");
    setClockSource(flow::testClock);
    QVERIFY(writeFile(folder("/answer.txt"), "x = 42\n"));
    // A collection before any packing hands out what lies at the answer archive's path.
    QVERIFY(writeFile(folder("rezip.zip"), stale_));
    system_ = std::make_unique<WindowSystem>();
    defineWindows(*system_);
}

void InvigilatorAccessTest::cleanup() {
    flow::closeAll();
    early.clear();
    system_.reset();
    setClockSource(nullptr);
}

void InvigilatorAccessTest::openAndStart() {
    flow::testNow = at(9, 29, 0);
    QVERIFY(openWindow(WindowId::Confirm, Modality::Modeless));
    QVERIFY(openWindow(WindowId::Console, Modality::Modeless));
    flow::testNow = at(9, 30, 0);
    onStartTrigger(console());
    QCOMPARE(flow::consolePage(), 1);
    QCOMPARE(period("时钟2"), 1000);
    QCOMPARE(period("时钟3"), 0);
}

void InvigilatorAccessTest::collectAndFinish_data() {
    QTest::addColumn<QByteArray>("config");        // config.ini; null: no file at all
    QTest::addColumn<QByteArrayList>("allowed");   // sources that collect and finish
    QTest::addColumn<QByteArrayList>("refused");   // sources closed at once
    QTest::addColumn<QByteArray>("reason");        // the one line about an unreadable list
    const QByteArray server = "[Server]\nIP=127.0.0.99\n";
    QTest::newRow("one address") << server + "[Invigilator]\nAllow=127.0.0.2\n"
                                 << QByteArrayList{"127.0.0.2"} << QByteArrayList{"127.0.0.3"}
                                 << QByteArray();
    QTest::newRow("a /32") << server + "[Invigilator]\nAllow=127.0.0.2/32\n"
                           << QByteArrayList{"127.0.0.2"} << QByteArrayList{"127.0.0.3"} << QByteArray();
    QTest::newRow("a range holding it") << server + "[Invigilator]\nAllow=10.0.8.0/24, 127.0.0.0/30\n"
                                        << QByteArrayList{"127.0.0.2"} << QByteArrayList{"127.0.0.9"}
                                        << QByteArray();
    QTest::newRow("quoted, blanks, lower-case names, loopback not special")
        << QByteArray("[invigilator]\n allow = \" 127.0.0.2 ,, 10.0.8.0/24 \"\n")
        << QByteArrayList{"127.0.0.2"} << QByteArrayList{"127.0.0.1", "127.0.0.3"} << QByteArray();
    QTest::newRow("no key: everyone") << server << QByteArrayList{"127.0.0.3", "127.0.0.2"}
                                      << QByteArrayList{} << QByteArray();
    QTest::newRow("no config.ini: everyone") << QByteArray() << QByteArrayList{"127.0.0.3"}
                                             << QByteArrayList{} << QByteArray();
    QTest::newRow("empty key: everyone") << server + "[Invigilator]\nAllow=\n"
                                         << QByteArrayList{"127.0.0.3", "127.0.0.2"}
                                         << QByteArrayList{} << QByteArray();
    QTest::newRow("malformed: no one")
        << server + "[Invigilator]\nAllow=192.168.1\n" << QByteArrayList{}
        << QByteArrayList{"127.0.0.2", "127.0.0.3"}
        << QByteArray("config: [Invigilator] Allow of config.ini is unreadable (\"192.168.1\" is "
                      "not an IPv4 address a.b.c.d or a range a.b.c.d/n); ports 18730 and 18731 "
                      "refuse every connection");
    QTest::newRow("bits after the prefix: no one")
        << server + "[Invigilator]\nAllow=127.0.0.2/24\n" << QByteArrayList{}
        << QByteArrayList{"127.0.0.2"}
        << QByteArray("(\"127.0.0.2/24\" sets bits after its prefix (the range would be 127.0.0.0/24))");
}

void InvigilatorAccessTest::collectAndFinish() {
    QFETCH(QByteArray, config);
    QFETCH(QByteArrayList, allowed);
    QFETCH(QByteArrayList, refused);
    QFETCH(QByteArray, reason);
    ConfigFolder configFolder(config);
    peer::LogCapture log;
    openAndStart();

    // Refused peers on both ports: closed at once, sent nothing, and nothing ends.
    QByteArrayList refusedPeers;
    for (const QByteArray& from : refused) {
        Invigilator collector(CollectListener, from);
        Invigilator finisher(FinishListener, from);
        QVERIFY(collector.fd.valid() && finisher.fd.valid());
        QVERIFY(collector.closedByClient());
        QVERIFY(finisher.closedByClient());
        QCOMPARE(collector.bytes, std::string());
        QCOMPARE(finisher.bytes, std::string());
        refusedPeers << collector.identity + " to port 18730" << finisher.identity + " to port 18731";
    }
    QCOMPARE(flow::consolePage(), 1);
    QCOMPARE(period("时钟2"), 1000);
    QCOMPARE(period("时钟3"), 0);
    QCOMPARE(readFile(folder("rezip.zip")), stale_);
    const QByteArrayList refusals = linesWith(log.lines, " refused (");
    QCOMPARE(refusals.size(), refusedPeers.size());
    for (int i = 0; i < refusedPeers.size(); ++i) {
        QVERIFY2(refusals[i].startsWith("net: connection from " + refusedPeers[i] + " refused ("),
                 refusals[i].constData());
    }
    const QByteArrayList reasons = linesWith(log.lines, "unreadable (");
    QCOMPARE(reasons.size(), reason.isEmpty() ? 0 : 1);
    if (!reason.isEmpty()) QVERIFY2(reasons[0].contains(reason), reasons[0].constData());
    if (allowed.isEmpty()) return;

    // Allowed peers collect what lies there; the first of them then finishes the exam.
    for (const QByteArray& from : allowed) {
        Invigilator collector(CollectListener, from);
        QCOMPARE(collector.receive(stale_.size()), stale_);
    }
    QCOMPARE(flow::consolePage(), 1);
    Invigilator finisher(FinishListener, allowed.front());
    QTRY_COMPARE_WITH_TIMEOUT(flow::consolePage(), 2, peer::kWatchdogMs);
    QCOMPARE(period("时钟2"), 0);
    QCOMPARE(period("时钟3"), 50);
    const QByteArray packed = readFile(folder("rezip.zip"));
    QVERIFY(packed != stale_);
    QCOMPARE(finisher.receive(packed.size()), packed);
    QCOMPARE(zipNames(folder("rezip.zip")), QStringList{"answer.txt"});
    QCOMPARE(linesWith(log.lines, " refused (").size(), refusedPeers.size());
}

void InvigilatorAccessTest::connectionsBeforeTheCreationHandlerAreJudged() {
    // The listeners listen from the window's creation on, before the creation handler sets who
    // may connect. Connections completed in between wait to be accepted until the loop runs,
    // after the handler, and are judged then.
    ConfigFolder configFolder("[Invigilator]\nAllow=127.0.0.2\n");
    peer::LogCapture log(" refused (");
    WindowDefinition definition = consoleWindowDefinition();
    definition.events = {{Created, connectEarlyThenCreate}};
    system_->define(std::move(definition));
    flow::testNow = at(9, 29, 0);
    QVERIFY(openWindow(WindowId::Confirm, Modality::Modeless));
    QVERIFY(openWindow(WindowId::Console, Modality::Modeless));
    QCOMPARE(early.size(), std::size_t(3));
    for (const auto& invigilator : early) QVERIFY(invigilator->fd.valid());

    QVERIFY(early[0]->closedByClient());
    QVERIFY(early[1]->closedByClient());
    QCOMPARE(early[0]->bytes + early[1]->bytes, std::string());
    QCOMPARE(early[2]->receive(stale_.size()), stale_);
    QCOMPARE(flow::consolePage(), 0);
    QCOMPARE(period("时钟1"), 1000);
    QCOMPARE(period("时钟3"), 500);
    QCOMPARE(readFile(folder("rezip.zip")), stale_);
    // The two listeners take their queues in either order.
    QCOMPARE(int(log.lines.size()), 2);
    QCOMPARE(linesWith(log.lines, early[0]->identity + " to port 18731").size(), 1);
    QCOMPARE(linesWith(log.lines, early[1]->identity + " to port 18730").size(), 1);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    InvigilatorAccessTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "InvigilatorAccessTest.moc"
