// The console's input lock on a real X display (Xvfb): free for the first half second, then held
// while the examinee waits, released by the start, free during the exam, and back after the end
// at the first 50 ms tick. The test asks the X server itself, from a display connection of its
// own, whether keyboard and pointer can still be grabbed.
#include <QtTest>

#include <QApplication>
#include <QElapsedTimer>

#include "ExamWindowFixture.h"
#include "GrabProbe.h"
#include "clock/DateTime.h"
#include "clock/IntervalTimer.h"
#include "ui/ConsoleWindow.h"

using namespace exam;

namespace {

DateTime fakeNow = MinDateTime;
DateTime fakeClock() { return fakeNow; }
DateTime at(int h, int m, int s) { return makeDateTime({2024, 6, 1, h, m, s}); }

Window& console() { return flow::window(WindowId::Console); }

}  // namespace

class ConsoleLockTest : public QObject {
    Q_OBJECT
private slots:
    void lockFollowsTheExam();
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
    setClockSource(fakeClock);
    fakeNow = at(9, 29, 0);
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Console, Modality::Modeless));
    QVERIFY(!probe.locked());  // the first lock comes with the first 500 ms tick
    QVERIFY(QTest::qWaitFor([&] { return probe.locked(); }, 5000));
    // Held while waiting: a lock the system lifted comes back at the next tick.
    QTest::qWait(600);
    QVERIFY(probe.locked());

    fakeNow = at(9, 30, 0);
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

    // Closing the console (as Esc would) takes the lock's timer with it.
    destroyWindow(WindowId::Console);
    QTRY_VERIFY(!findWindow(WindowId::Console));
    setClockSource(nullptr);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ConsoleLockTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ConsoleLockTest.moc"
