// The input lock on a virtual X display: real key presses and clicks (xdotool) that reach no
// window while the lock is held and arrive again once it is lifted, by release or by kill -9; a
// second X client whose grabs are refused meanwhile; the client's own filter; a lock refused by
// another client; no display at all; a display that goes away and comes back; and the fatal
// stop when libX11 cannot be bound.
//
// Whether input reached a window is decided without waiting for nothing to happen: after the
// lock is lifted a last key goes the same way, and once it has arrived everything sent before it
// has been delivered or dropped.
#include <QtTest>

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstring>

#include "clock/InputLock.h"
#include "ui/PlatformQt.h"

using exam::blockInput;

namespace {

constexpr int kWaitMs = 10000;

// XGrabProbe's answers: another client's keyboard and pointer grabs succeed, or are refused
// because someone holds them.
const QByteArray kBothFree = "keyboard 0 pointer 0";
const QByteArray kBothTaken = "keyboard 1 pointer 1";

QProcessEnvironment environmentWith(const QString& name, const QString& value) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(name, value);
    return env;
}

// The next line the process writes, without its line end; "" when none comes in time.
QByteArray nextLine(QProcess& process) {
    const bool ready = QTest::qWaitFor(
        [&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, kWaitMs);
    return ready && process.canReadLine() ? process.readLine().trimmed() : QByteArray();
}

// What a second client's grabs get on `display` (the test's own when empty).
QByteArray probeGrabs(const QString& display = {}) {
    QProcess probe;
    if (!display.isEmpty()) probe.setProcessEnvironment(environmentWith("DISPLAY", display));
    probe.start(XGRAB_PROBE, {"try"});
    if (!probe.waitForFinished(kWaitMs)) return "probe did not finish";
    return probe.readAllStandardOutput().trimmed();
}

bool xdotool(const QStringList& args) {
    QProcess tool;
    tool.start("xdotool", args);
    return tool.waitForFinished(kWaitMs) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

bool clickAt(const QPoint& p) {
    return xdotool({"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"});
}

// Starts Xvfb on `display`, or on a free display when it is empty; returns the display, "" when
// the server did not come up.
QString startXvfb(QProcess& server, const QString& display) {
    QStringList args;
    if (!display.isEmpty()) args << display;
    args << "-displayfd" << "1" << "-screen" << "0" << "640x480x24" << "-nolisten" << "tcp";
    server.start("Xvfb", args);
    const QByteArray number = nextLine(server);
    return number.isEmpty() ? QString() : ":" + QString::fromLatin1(number);
}

// Records the type of every event that reaches it; takes none of them any further.
class Recorder : public QWidget {
public:
    QList<QEvent::Type> seen;

protected:
    bool event(QEvent* e) override {
        seen << e->type();
        return true;
    }
};

enum class Delivery {
    EscPress, EscRelease, ShortcutOverride, InputMethodCommit, MousePress, MouseRelease,
    DoubleClick, MouseMove, Wheel, ContextMenu, TouchBegin, TabletPress, QTestEscClick,
    QTestMouseClick, UserEvent, CloseRequest
};

void deliver(Delivery how, QWidget* to) {
    const QPointF at(5, 5);
    const QPointF global = to->mapToGlobal(at);
    const auto send = [to](QEvent&& e) { QCoreApplication::sendEvent(to, &e); };
    switch (how) {
    case Delivery::EscPress:
        return send(QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    case Delivery::EscRelease:
        return send(QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
    case Delivery::ShortcutOverride:
        return send(QKeyEvent(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier));
    case Delivery::InputMethodCommit: {
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("考"));
        return send(std::move(commit));
    }
    case Delivery::MousePress:
        return send(QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                Qt::LeftButton, Qt::NoModifier));
    case Delivery::MouseRelease:
        return send(QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier));
    case Delivery::DoubleClick:
        return send(QMouseEvent(QEvent::MouseButtonDblClick, at, global, Qt::LeftButton,
                                Qt::LeftButton, Qt::NoModifier));
    case Delivery::MouseMove:
        return send(QMouseEvent(QEvent::MouseMove, at, global, Qt::NoButton, Qt::NoButton,
                                Qt::NoModifier));
    case Delivery::Wheel:
        return send(QWheelEvent(at, global, QPoint(), QPoint(0, 120), Qt::NoButton,
                                Qt::NoModifier, Qt::NoScrollPhase, false));
    case Delivery::ContextMenu:
        return send(QContextMenuEvent(QContextMenuEvent::Mouse, at.toPoint(), global.toPoint()));
    case Delivery::TouchBegin: {
        static QPointingDevice* screen = QTest::createTouchDevice();
        return send(QTouchEvent(QEvent::TouchBegin, screen, Qt::NoModifier,
                                {QEventPoint(1, QEventPoint::State::Pressed, at, global)}));
    }
    case Delivery::TabletPress:
        return send(QTabletEvent(QEvent::TabletPress, QPointingDevice::primaryPointingDevice(),
                                 at, global, 0.5, 0, 0, 0, 0, 0, Qt::NoModifier, Qt::LeftButton,
                                 Qt::LeftButton));
    case Delivery::QTestEscClick:
        return QTest::keyClick(to, Qt::Key_Escape);
    case Delivery::QTestMouseClick:
        return QTest::mouseClick(to, Qt::LeftButton);
    case Delivery::UserEvent:
        return send(QEvent(QEvent::User));
    case Delivery::CloseRequest:
        return send(QCloseEvent());
    }
}

// The child started without a display: no lock, and its own input is not filtered.
int runWithoutDisplay(int argc, char** argv) {
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    Recorder recorder;
    const bool applied = blockInput(true);
    deliver(Delivery::EscPress, &recorder);
    deliver(Delivery::MousePress, &recorder);
    std::printf("apply %d esc %d click %d\n", applied ? 1 : 0,
                recorder.seen.contains(QEvent::KeyPress) ? 1 : 0,
                recorder.seen.contains(QEvent::MouseButtonPress) ? 1 : 0);
    return 0;
}

}  // namespace

Q_DECLARE_METATYPE(Delivery)

class InputLockTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void lockStopsDesktopInputUntilLifted_data();
    void lockStopsDesktopInputUntilLifted();
    void clientActsOnNoInputWhileLocked_data();
    void clientActsOnNoInputWhileLocked();
    void lockRefusedByAnotherClientFiltersNothing();
    void withoutDisplayNothingIsLockedOrFiltered();
    void lostDisplayIsOpenedAgain();
    void unboundLibraryEndsTheProcess_data();
    void unboundLibraryEndsTheProcess();
};

void InputLockTest::initTestCase() {
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under Xvfb");
    QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "needs xdotool");
    QVERIFY2(!QStandardPaths::findExecutable("Xvfb").isEmpty(), "needs Xvfb");
    QCOMPARE(probeGrabs(), kBothFree);
}

void InputLockTest::lockStopsDesktopInputUntilLifted_data() {
    QTest::addColumn<bool>("heldByThisProcess");
    QTest::newRow("this process, released") << true;
    QTest::newRow("another process, killed with SIGKILL") << false;
}

void InputLockTest::lockStopsDesktopInputUntilLifted() {
    QFETCH(bool, heldByThisProcess);
    QWidget window;
    window.setGeometry(100, 100, 300, 120);
    auto* line = new QLineEdit(&window);
    auto* button = new QPushButton("OK", &window);
    button->setFocusPolicy(Qt::NoFocus);  // keys keep going to the line
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(line);
    layout->addWidget(button);
    int clicks = 0;
    connect(button, &QPushButton::clicked, [&clicks] { ++clicks; });
    line->setFocus();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window, kWaitMs));
    const QPoint buttonCentre = button->mapToGlobal(button->rect().center());

    QProcess holder;
    if (heldByThisProcess) {
        QVERIFY(blockInput(true));
    } else {
        holder.start(INPUT_LOCK_HOLDER, {"hold"});
        QCOMPARE(nextLine(holder), "locked");
    }
    QCOMPARE(probeGrabs(), kBothTaken);
    QVERIFY(xdotool({"type", "abc"}));
    QVERIFY(clickAt(buttonCentre));

    if (heldByThisProcess) {
        QVERIFY(blockInput(false));
        QCOMPARE(probeGrabs(), kBothFree);
    } else {
        holder.kill();
        QVERIFY(holder.waitForFinished(kWaitMs));
        // The server notices the closed connection on its own schedule.
        QVERIFY(QTest::qWaitFor([] { return probeGrabs() == kBothFree; }, kWaitMs));
    }
    QVERIFY(QTest::qWaitForWindowActive(&window, kWaitMs));
    QVERIFY(clickAt(buttonCentre));
    QVERIFY(xdotool({"type", "z"}));
    QVERIFY(QTest::qWaitFor([&] { return !line->text().isEmpty(); }, kWaitMs));
    QCOMPARE(line->text(), "z");
    QCOMPARE(clicks, 1);
}

void InputLockTest::clientActsOnNoInputWhileLocked_data() {
    QTest::addColumn<Delivery>("how");
    QTest::addColumn<QEvent::Type>("type");
    QTest::addColumn<bool>("isInput");
    QTest::newRow("Esc press") << Delivery::EscPress << QEvent::KeyPress << true;
    QTest::newRow("Esc release") << Delivery::EscRelease << QEvent::KeyRelease << true;
    QTest::newRow("shortcut override")
        << Delivery::ShortcutOverride << QEvent::ShortcutOverride << true;
    QTest::newRow("input method commit")
        << Delivery::InputMethodCommit << QEvent::InputMethod << true;
    QTest::newRow("mouse press") << Delivery::MousePress << QEvent::MouseButtonPress << true;
    QTest::newRow("mouse release") << Delivery::MouseRelease << QEvent::MouseButtonRelease << true;
    QTest::newRow("double click") << Delivery::DoubleClick << QEvent::MouseButtonDblClick << true;
    QTest::newRow("mouse move") << Delivery::MouseMove << QEvent::MouseMove << true;
    QTest::newRow("wheel") << Delivery::Wheel << QEvent::Wheel << true;
    QTest::newRow("context menu") << Delivery::ContextMenu << QEvent::ContextMenu << true;
    QTest::newRow("touch") << Delivery::TouchBegin << QEvent::TouchBegin << true;
    QTest::newRow("tablet") << Delivery::TabletPress << QEvent::TabletPress << true;
    QTest::newRow("QTest Esc click") << Delivery::QTestEscClick << QEvent::KeyPress << true;
    QTest::newRow("QTest mouse click")
        << Delivery::QTestMouseClick << QEvent::MouseButtonPress << true;
    QTest::newRow("not input: user event") << Delivery::UserEvent << QEvent::User << false;
    QTest::newRow("not input: close request") << Delivery::CloseRequest << QEvent::Close << false;
}

void InputLockTest::clientActsOnNoInputWhileLocked() {
    QFETCH(Delivery, how);
    QFETCH(QEvent::Type, type);
    QFETCH(bool, isInput);
    Recorder recorder;
    // Qt hands a widget moves without a button and touches only when it asks for them.
    recorder.setMouseTracking(true);
    recorder.setAttribute(Qt::WA_AcceptTouchEvents);
    recorder.setGeometry(100, 100, 200, 100);
    recorder.show();
    QVERIFY(QTest::qWaitForWindowExposed(&recorder));

    QVERIFY(blockInput(true));
    // The console applies the lock again and again; that changes nothing.
    QVERIFY(blockInput(true));
    recorder.seen.clear();
    deliver(how, &recorder);
    QCOMPARE(recorder.seen.contains(type), !isInput);

    QVERIFY(blockInput(false));
    recorder.seen.clear();
    deliver(how, &recorder);
    QVERIFY(recorder.seen.contains(type));
}

void InputLockTest::lockRefusedByAnotherClientFiltersNothing() {
    Recorder recorder;
    QProcess other;
    other.start(XGRAB_PROBE, {"hold"});
    QCOMPARE(nextLine(other), "keyboard 0 pointer -1");

    QVERIFY(!blockInput(true));
    deliver(Delivery::EscPress, &recorder);
    QVERIFY(recorder.seen.contains(QEvent::KeyPress));

    // Once the other client lets go, the next apply takes the lock.
    other.closeWriteChannel();
    QVERIFY(other.waitForFinished(kWaitMs));
    QVERIFY(blockInput(true));
    QCOMPARE(probeGrabs(), kBothTaken);
    recorder.seen.clear();
    deliver(Delivery::EscPress, &recorder);
    QVERIFY(!recorder.seen.contains(QEvent::KeyPress));
    QVERIFY(blockInput(false));
    QCOMPARE(probeGrabs(), kBothFree);
}

void InputLockTest::withoutDisplayNothingIsLockedOrFiltered() {
    QProcessEnvironment env = environmentWith("QT_QPA_PLATFORM", "offscreen");
    env.remove("DISPLAY");
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--child-without-display"});
    QVERIFY(child.waitForFinished(kWaitMs));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput().trimmed(), "apply 0 esc 1 click 1");
}

void InputLockTest::lostDisplayIsOpenedAgain() {
    QProcess server;
    const QString display = startXvfb(server, {});
    QVERIFY(!display.isEmpty());
    QProcess holder;
    holder.setProcessEnvironment(environmentWith("DISPLAY", display));
    holder.start(INPUT_LOCK_HOLDER, {"hold"});
    QCOMPARE(nextLine(holder), "locked");
    QCOMPARE(probeGrabs(display), kBothTaken);

    server.terminate();
    QVERIFY(server.waitForFinished(kWaitMs));
    QCOMPARE(nextLine(holder), "free");
    QCOMPARE(holder.state(), QProcess::Running);

    QProcess restarted;
    QCOMPARE(startXvfb(restarted, display), display);
    QCOMPARE(nextLine(holder), "locked");
    QCOMPARE(probeGrabs(display), kBothTaken);
    holder.kill();
    QVERIFY(holder.waitForFinished(kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return probeGrabs(display) == kBothFree; }, kWaitMs));
    restarted.terminate();
    QVERIFY(restarted.waitForFinished(kWaitMs));
}

void InputLockTest::unboundLibraryEndsTheProcess_data() {
    QTest::addColumn<bool>("loadable");
    QTest::addColumn<QByteArray>("function");
    QTest::newRow("library without XGrabKeyboard") << true << QByteArray("XGrabKeyboard");
    // Without the library, the first function that would have been looked up is named.
    QTest::newRow("library that cannot be loaded") << false << QByteArray("XOpenDisplay");
}

void InputLockTest::unboundLibraryEndsTheProcess() {
    QFETCH(bool, loadable);
    QFETCH(QByteArray, function);
    QTemporaryDir broken;
    QVERIFY(broken.isValid());
    QString folder = X11_STUB_DIR;
    if (!loadable) {
        QFile file(broken.filePath("libX11.so.6"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a shared library\n");
        file.close();
        folder = broken.path();
    }
    QProcess child;
    child.setProcessEnvironment(environmentWith("LD_LIBRARY_PATH", folder));
    child.start(INPUT_LOCK_HOLDER, {"once"});
    QVERIFY(child.waitForFinished(kWaitMs));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 255);
    QCOMPARE(child.readAllStandardOutput(), QByteArray());
    // The box text without a window layer: caption, then the box, converted from GBK.
    const QByteArray message = "无法找到指定DLL库文件“libX11.so.6”中的输出命令“" + function + "”";
    const QByteArray expected = "错误: 运行时出错!\r\n\r\n错误信息：" + message + "\r\n";
    // The log's line comes first, then the box text.
    const QByteArray errors = child.readAllStandardError();
    const qsizetype lineEnd = errors.indexOf('\n');
    QVERIFY2(errors.left(lineEnd).endsWith(" fatal: the client stops with the error box: code 0, " +
                                           message),
             errors.constData());
    QCOMPARE(errors.mid(lineEnd + 1), expected);
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--child-without-display") == 0) {
        return runWithoutDisplay(argc, argv);
    }
    QApplication app(argc, argv);
    // The lock's filter of the client's own input is the event loop's.
    exam::QtPlatform platform;
    InputLockTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "InputLockTest.moc"
