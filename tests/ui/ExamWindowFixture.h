// Shared by the tests of the four windows: a configuration folder that names the exam server,
// services of that server as plain sockets on their fixed ports, a script of steps that goes on
// inside whatever nested loop is running, and the child process in which a fatal stop is run.
#pragma once

#include <QtTest>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "../net/PlainPeer.h"
#include "core/ClientState.h"
#include "clock/DateTime.h"
#include "clock/IntervalTimer.h"
#include "core/ConfigFile.h"
#include "ui/StartUp.h"
#include "ui/Window.h"
#include "ui/WindowSystem.h"
#include "ui/WindowQt.h"

namespace flow {

// config.ini with `contents` in a folder of its own (no file for a null array), named by the
// configuration variable for the life of this object (child processes inherit it).
class ConfigFolder {
public:
    explicit ConfigFolder(const QByteArray& contents) {
        QFile file(dir_.filePath("config.ini"));
        if (!contents.isNull() && file.open(QIODevice::WriteOnly)) file.write(contents);
        qputenv(exam::ConfigFolderVariable, dir_.path().toLocal8Bit());
    }
    ~ConfigFolder() { qunsetenv(exam::ConfigFolderVariable); }

private:
    QTemporaryDir dir_;
};

// config.ini naming the exam server: [Server] IP=ip.
class ServerConfig : public ConfigFolder {
public:
    explicit ServerConfig(const char* ip) : ConfigFolder(QByteArray("[Server]\nIP=") + ip + "\n") {}
};

// One service of the exam server, listening on ip:port with a plain socket. The client's connect
// is complete once the kernel has queued it, so the service accepts when the test asks.
class Service {
public:
    Service(const char* ip, std::uint16_t port) {
        listener_ = peer::listenOn(ip, port, 16, true);
    }
    bool listening() const { return listener_.valid(); }

    // Accepts the next connection, waiting while the Qt loop runs.
    bool accept() {
        const bool ready = QTest::qWaitFor([&] { return peer::waitReadable(listener_.get(), 0); },
                                           peer::kWatchdogMs);
        if (!ready) return false;
        connection_ = peer::acceptOne(listener_.get(), 0);
        received_.clear();
        return connection_.valid();
    }
    // True when a connection waits to be accepted.
    bool connectionWaiting() const { return peer::waitReadable(listener_.get(), 0); }
    bool send(std::string_view bytes) { return peer::writeAll(connection_.get(), bytes); }
    bool send(const QByteArray& bytes) { return send(std::string_view(bytes.constData(), bytes.size())); }
    bool send(const char* bytes) { return send(std::string_view(bytes)); }
    int connectionFd() const { return connection_.get(); }
    // Closes the accepted connection, as a service's program does when it ends.
    void closeConnection() { connection_.reset(); }

    // Everything the client has sent on the accepted connection so far.
    QByteArray received() {
        peer::readNow(connection_.get(), received_);
        return QByteArray::fromStdString(received_);
    }
    // True once the client has closed the accepted connection.
    bool closedByClient() { return peer::readNow(connection_.get(), received_); }

private:
    peer::Fd listener_;
    peer::Fd connection_;
    std::string received_;
};

// Steps, each run once its condition holds, checked every 10 ms by a timer that ticks in every
// loop level. An action is posted rather than called, so that one which opens a modal window or
// a message box does not hold up the steps after it.
class Script {
public:
    Script() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { advance(); });
    }
    Script& then(QString name, std::function<bool()> ready, std::function<void()> action) {
        steps_.push_back({std::move(name), std::move(ready), std::move(action)});
        return *this;
    }
    Script& then(QString name, std::function<void()> action) {
        return then(std::move(name), [] { return true; }, std::move(action));
    }
    void start() { timer_.start(); }
    bool done() const { return steps_.empty() && pending_ == 0; }
    QString waitingFor() const { return steps_.empty() ? QString() : steps_.front().name; }

private:
    struct Step {
        QString name;
        std::function<bool()> ready;
        std::function<void()> action;
    };
    void advance() {
        if (steps_.empty() || !steps_.front().ready()) return;
        Step step = std::move(steps_.front());
        steps_.pop_front();
        ++pending_;
        QTimer::singleShot(0, Qt::PreciseTimer, [this, action = std::move(step.action)] {
            action();
            --pending_;
        });
    }
    QTimer timer_;
    std::deque<Step> steps_;
    int pending_ = 0;
};

// The message box being shown, or nullptr.
inline QMessageBox* shownMessageBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}
// "title|text" of the box shown, then dismissed with its OK button.
inline QString dismissMessageBox() {
    QMessageBox* box = shownMessageBox();
    if (!box) return QString();
    const QString seen = box->windowTitle() + "|" + box->text();
    box->button(QMessageBox::Ok)->click();
    return seen;
}

inline exam::Window& window(exam::WindowId id) {
    exam::Window* w = exam::findWindow(id);
    if (!w) qFatal("window %d is not open", static_cast<int>(id));
    return *w;
}
template <typename W>
W* control(exam::WindowId id, const char* name) {
    return qobject_cast<W*>(qtControl(window(id), exam::Text::fromUtf8(name)));
}
inline QString text(exam::WindowId id, const char* name) {
    return QString::fromStdString(window(id).getText(exam::Text::fromUtf8(name)).toUtf8());
}
inline bool enabled(exam::WindowId id, const char* name) {
    return qtControl(window(id), exam::Text::fromUtf8(name))->isEnabled();
}
inline void click(exam::WindowId id, const char* name) {
    QTest::mouseClick(qtControl(window(id), exam::Text::fromUtf8(name)), Qt::LeftButton);
}
inline void pressEsc(exam::WindowId id) {
    QWidget* top = qtWidget(window(id));
    QTest::keyClick(top->focusWidget() ? top->focusWidget() : top, Qt::Key_Escape);
}

// --- The console ---------------------------------------------------------------------------

// The clock of the console tests: currentDateTime reads `testNow` while testClock is the source.
inline exam::DateTime testNow = exam::MinDateTime;
inline exam::DateTime testClock() { return testNow; }
// 1 June 2024 at h:m:s.
inline exam::DateTime at(int h, int m, int s) { return exam::makeDateTime({2024, 6, 1, h, m, s}); }

// The client state of the console tests' exam: examinee 2024001 (id A7), the exam server at
// `server`, the folder prefix `prefix`, a start at 9:30 on the test's clock and `minutes` long.
inline void scheduleTestExam(const char* server, const QString& prefix, const char* minutes = "1") {
    exam::releaseClientState();
    exam::ClientState& s = exam::clientState();
    s.serverAddress = exam::Text(server);
    s.assignedId = exam::Text("A7");
    s.examineeNumber = exam::Text("2024001");
    s.paperFolder = exam::Text::fromUtf8(prefix.toStdString());
    s.startTimeText = exam::formatDateTime(at(9, 30, 0));
    s.minutesText = exam::Text(minutes);
}

inline exam::Window& console() { return window(exam::WindowId::Console); }
inline int consolePage() { return console().currentPage(exam::Text::fromUtf8("选择夹1")); }
inline std::int32_t period(const char* timer) {
    return console().timer(exam::Text::fromUtf8(timer)).period();
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
// Writes `bytes` to `path`, making the folders on the way; false when it could not.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The names in a ZIP archive, read by Python's zipfile, which also checks every CRC.
inline QStringList zipNames(const QString& path) {
    QProcess python;
    python.start("python3", {"-c",
                             "import sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "assert z.testzip() is None\n"
                             "print('\\n'.join(sorted(z.namelist())))",
                             path});
    if (!python.waitForFinished(30000) || python.exitCode() != 0) return {"unreadable"};
    return QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// A peer of the invigilator's side on one of the console's ports, from a given local address.
struct Invigilator {
    explicit Invigilator(std::int32_t port, const char* from = "127.0.0.1")
        : fd(peer::connectTo("127.0.0.1", static_cast<std::uint16_t>(port), from)),
          identity(fd.valid() ? QByteArray::fromStdString(peer::localIdentity(fd.get())) : QByteArray()) {}
    // Reads while the client's loop runs, until `size` bytes are in.
    QByteArray receive(qsizetype size) {
        peer::readWhileLooping(fd.get(), bytes, static_cast<std::size_t>(size));
        return QByteArray::fromStdString(bytes);
    }
    // What came within `ms`, and whether the connection is still open.
    QByteArray receiveFor(int ms, bool* open) {
        QTest::qWait(ms);
        *open = !peer::readNow(fd.get(), bytes);
        return QByteArray::fromStdString(bytes);
    }
    // Waits while the client's loop runs until the client has closed the connection.
    bool closedByClient() {
        return QTest::qWaitFor([this] { return peer::readNow(fd.get(), bytes); }, peer::kWatchdogMs);
    }
    peer::Fd fd;
    QByteArray identity;  // "a.b.c.d:port", as the client names this peer
    std::string bytes;
};

// Destroys every open window and lets the queued requests run.
inline void closeAll() {
    for (auto id : {exam::WindowId::Console, exam::WindowId::Notice, exam::WindowId::Confirm,
                    exam::WindowId::Login}) {
        exam::destroyWindow(id);
    }
    QTest::qWait(20);
}

// The console tests' exam: `configFolder` holds no config.ini, so anyone may use the
// invigilator's ports whatever the computer's own configuration says; the test exam is scheduled
// with `prefix`, the test clock reads 9:00 and the windows are defined. closeTestExam undoes it.
inline std::unique_ptr<exam::WindowSystem> openTestExam(const char* server,
                                                        const QString& configFolder,
                                                        const QString& prefix) {
    qputenv(exam::ConfigFolderVariable, configFolder.toLocal8Bit());
    scheduleTestExam(server, prefix);
    testNow = at(9, 0, 0);
    exam::setClockSource(testClock);
    auto system = std::make_unique<exam::WindowSystem>();
    exam::defineWindows(*system);
    return system;
}

inline void closeTestExam(std::unique_ptr<exam::WindowSystem>& system) {
    closeAll();
    system.reset();
    exam::setClockSource(nullptr);
    qunsetenv(exam::ConfigFolderVariable);
}

// The run of one child of the test binary: `--child CASE` runs the whole client (startUp) with
// the real fatal box, which the child writes to its standard error and dismisses.
struct ChildRun {
    int exitCode = -1;
    QString errors;
};

// In the child: when the fatal box shows, write "BOX title|text" to stderr and press OK.
inline void reportFatalBoxes() {
    auto* watcher = new QTimer(qApp);
    watcher->setTimerType(Qt::PreciseTimer);
    QObject::connect(watcher, &QTimer::timeout, [] {
        if (!shownMessageBox()) return;
        const QString seen = dismissMessageBox();
        std::fprintf(stderr, "BOX %s\n", seen.toUtf8().replace("\r\n", "|").constData());
        std::fflush(stderr);
    });
    watcher->start(10);
    // A hang in the child ends it with a status no case expects.
    QTimer::singleShot(20000, Qt::PreciseTimer, [] { std::_Exit(3); });
}

// Starts this binary as `--child caseName`, runs `serve` in the parent meanwhile (it plays the
// services), then waits for the child's end.
inline ChildRun runChild(const QString& caseName, const std::function<void()>& serve) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--child", caseName});
    ChildRun run;
    if (!child.waitForStarted(peer::kWatchdogMs)) return run;
    serve();
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished(5000);
    }
    if (child.exitStatus() == QProcess::NormalExit) run.exitCode = child.exitCode();
    run.errors = QString::fromUtf8(child.readAllStandardError());
    return run;
}

}  // namespace flow
