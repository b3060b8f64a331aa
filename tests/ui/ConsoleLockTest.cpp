// The console's input lock on a real X display (Xvfb): free for the first half second, then held
// while the examinee waits, released by the start, free during the exam, and back after the end
// at the first 50 ms tick. A lock lifted from outside, while waiting and after the end, is back
// at the next tick. The test asks the X server itself, from a display connection of its own,
// whether keyboard and pointer can still be grabbed.
#include <QtTest>

#include <QApplication>
#include <QElapsedTimer>

#include "ExamWindowFixture.h"
#include "GrabProbe.h"
#include "clock/DateTime.h"
#include "clock/InputLock.h"
#include "clock/IntervalTimer.h"
#include "ui/ConsoleWindow.h"
#include "ui/PlatformQt.h"

using namespace exam;
using flow::at;
using flow::console;

namespace {

// Counts the ticks of the lock's timer (时钟3), each still applying the lock as the console does;
// returns the count, which goes on growing.
const int& countLockTicks() {
    static int ticks = 0;
    console().timer(GBK("时钟3")).bind(IntervalTimer::Tick, [] {
        onInputLock(console());
        ++ticks;
    });
    return ticks;
}

// The X server drops the lock's own display connections (those of this process that are not in
// `others`), as it does a client that is killed or cut off, and lets its grabs go with them. The
// loop does not run meanwhile, so no tick comes between; the next tick of the lock's timer must
// put the lock back.
void liftFromOutside(GrabProbe& probe, const std::set<int>& others, const int& lockTicks) {
    std::set<int> lock;
    for (int fd : GrabProbe::displayConnections()) {
        if (!others.count(fd)) lock.insert(fd);
    }
    QVERIFY(!lock.empty());
    for (int fd : lock) GrabProbe::breakConnection(fd);
    QElapsedTimer serverTime;
    serverTime.start();
    while (probe.locked() && serverTime.elapsed() < 5000) QTest::qSleep(5);
    QVERIFY2(!probe.locked(), "the server did not let the lock go");
    const int before = lockTicks;
    QVERIFY(QTest::qWaitFor([&] { return lockTicks > before; }, 5000));
    QVERIFY2(probe.locked(), "the next tick did not put the lock back");
}

}  // namespace

class ConsoleLockTest : public QObject {
    Q_OBJECT
private slots:
    void lockFollowsTheExam();
    void everyMasterIsLocked();
    void noLockWhenNoStartCanCome_data();
    void noLockWhenNoStartCanCome();
};

void ConsoleLockTest::lockFollowsTheExam() {
    GrabProbe probe;
    QVERIFY2(probe.ready(), "no X display");
    QTemporaryDir dir;
    ClientState& s = clientState();
    s.serverAddress = Text("127.0.0.99");  // no exam server: reports are refused at once
    s.examineeNumber = Text("2024001");
    s.paperFolder = Text(dir.path().toStdString() + "/");
    s.startTimeText = formatDateTime(at(9, 30, 0));
    s.minutesText = Text("0");
    setClockSource(flow::testClock);
    flow::testNow = at(9, 29, 0);
    WindowSystem system;
    defineWindows(system);
    const std::set<int> others = GrabProbe::displayConnections();  // the toolkit's and the probe's
    QVERIFY(openWindow(WindowId::Console, Modality::Modeless));
    const int& lockTicks = countLockTicks();
    QVERIFY(!probe.locked());  // the first lock comes with the first 500 ms tick
    QVERIFY(QTest::qWaitFor([&] { return probe.locked(); }, 5000));
    // Held while waiting: a lock lifted from outside comes back at the next tick.
    liftFromOutside(probe, others, lockTicks);
    QTest::qWait(600);
    QVERIFY(probe.locked());

    flow::testNow = at(9, 30, 0);
    onStartTrigger(console());
    QCOMPARE(console().currentPage(GBK("选择夹1")), 1);
    QVERIFY(!probe.locked());
    QTest::qWait(700);
    QVERIFY(!probe.locked());

    // The end: minutes 0 ends at the first countdown step; input stays free while the handler
    // packs, and the lock is back with the first 50 ms tick after it.
    onCountdown(console());
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    QCOMPARE(console().currentPage(GBK("选择夹1")), 2);
    QCOMPARE(console().timer(GBK("时钟3")).period(), 50);
    QVERIFY(!probe.locked());
    QVERIFY(QTest::qWaitFor([&] { return probe.locked(); }, 5000));
    qInfo("input locked again %lld ms after the end handler returned", sinceEnd.elapsed());
    QTest::qWait(300);
    QVERIFY(probe.locked());
    // After the end too, a lifted lock is back at the next tick, 50 ms later at most.
    liftFromOutside(probe, others, lockTicks);

    // Closing the console (as Esc would) takes the lock's timer with it.
    destroyWindow(WindowId::Console);
    QTRY_VERIFY(!findWindow(WindowId::Console));
    // Nothing in the client lets the lock go after the end; the test does, for the next case.
    blockInput(false);
    setClockSource(nullptr);
}

// A second pair of master devices (xinput create-master), made while the console waits, has its
// own keyboard and pointer, which a core grab leaves free: the lock takes it at its next tick,
// lets it go at the start and takes it again after the end.
void ConsoleLockTest::everyMasterIsLocked() {
    GrabProbe probe;
    QVERIFY2(probe.ready(), "no X display");
    QTemporaryDir dir;
    ClientState& s = clientState();
    s.serverAddress = Text("127.0.0.99");
    s.examineeNumber = Text("2024001");
    s.paperFolder = Text(dir.path().toStdString() + "/");
    s.startTimeText = formatDateTime(at(9, 30, 0));
    s.minutesText = Text("0");
    setClockSource(flow::testClock);
    flow::testNow = at(9, 29, 0);
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Console, Modality::Modeless));
    QVERIFY(QTest::qWaitFor([&] { return probe.locked(); }, 5000));
    QVERIFY2(probe.createMaster("second examinee"), "the X server has no XInput 2");
    QVERIFY2(QTest::qWaitFor([&] { return probe.masterLocked(); }, 2000), probe.lastMasterAnswer());
    QTest::qWait(600);
    QVERIFY2(probe.masterLocked(), probe.lastMasterAnswer());

    flow::testNow = at(9, 30, 0);
    onStartTrigger(console());
    QCOMPARE(console().currentPage(GBK("选择夹1")), 1);
    probe.masterLocked();
    QCOMPARE(QByteArray(probe.lastMasterAnswer()), QByteArray("keyboard 0 pointer 0"));
    QVERIFY(!probe.locked());

    onCountdown(console());
    QCOMPARE(console().currentPage(GBK("选择夹1")), 2);
    QVERIFY2(QTest::qWaitFor([&] { return probe.masterLocked(); }, 2000), probe.lastMasterAnswer());
    QVERIFY(probe.locked());
    destroyWindow(WindowId::Console);
    QTRY_VERIFY(!findWindow(WindowId::Console));
    blockInput(false);
    setClockSource(nullptr);
}

void ConsoleLockTest::noLockWhenNoStartCanCome_data() {
    QTest::addColumn<QByteArray>("start");  // UTF-8
    QTest::newRow("no schedule") << QByteArray();
    QTest::newRow("unreadable start time") << QByteArray("100年1月1日");
}

// Waiting locked for a start that cannot come would lock the examinee out for good: the console
// then leaves input free, and an invigilator's finish still ends the exam and locks.
void ConsoleLockTest::noLockWhenNoStartCanCome() {
    QFETCH(QByteArray, start);
    GrabProbe probe;
    QVERIFY(probe.ready());
    QTemporaryDir dir;
    ClientState& s = clientState();
    s.serverAddress = Text("127.0.0.99");
    s.examineeNumber = Text("2024001");
    s.paperFolder = Text(dir.path().toStdString() + "/");
    s.startTimeText = Text::fromUtf8(start.toStdString());
    setClockSource(flow::testClock);
    flow::testNow = at(9, 29, 0);
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Console, Modality::Modeless));
    QTest::qWait(1200);  // two lock ticks and a start-trigger tick
    QVERIFY(!probe.locked());
    QCOMPARE(console().currentPage(GBK("选择夹1")), 0);
    onFinishConnection(console());
    QCOMPARE(console().currentPage(GBK("选择夹1")), 2);
    QVERIFY(QTest::qWaitFor([&] { return probe.locked(); }, 5000));
    destroyWindow(WindowId::Console);
    QTRY_VERIFY(!findWindow(WindowId::Console));
    blockInput(false);
    setClockSource(nullptr);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    ConsoleLockTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ConsoleLockTest.moc"
