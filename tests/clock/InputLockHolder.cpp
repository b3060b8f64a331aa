// A process that holds the input lock for the lock's tests. It uses only the lock and Qt Core,
// so libX11 is not loaded until the lock binds it (a test can hand it a broken one).
//
//   InputLockHolder hold   applies the lock every 50 ms, as the console does after the end, and
//                          writes "locked" or "free" whenever the result changes (first: always)
//   InputLockHolder once   applies it once and writes "returned R"
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/InputLock.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "once") == 0) {
        const bool taken = exam::blockInput(true);
        say(taken ? "returned 1" : "returned 0");
        return 0;
    }
    if (argc != 2 || std::strcmp(argv[1], "hold") != 0) return 2;
    QCoreApplication app(argc, argv);
    // The test kills this process; the watchdog ends it should the test itself be gone.
    QTimer::singleShot(60000, Qt::PreciseTimer, [] { std::_Exit(3); });
    int last = -1;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, [&last] {
        const int taken = exam::blockInput(true) ? 1 : 0;
        if (taken != last) say(taken ? "locked" : "free");
        last = taken;
    });
    ticks.start(50);
    return app.exec();
}
