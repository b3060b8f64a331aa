// How exact the exam clock is on the real console: over several exams of M minutes, how late
// after the start second the start sequence has run (measured when its start report arrives),
// and how far the end (when its end report arrives) lands from its nominal second, 60*M+1
// seconds after the start second, where every seat of the room ends. The console runs offscreen
// with its real timers and the system clock; the goal is 50 ms for both.
//
// With --log the client's log file is open as in the real client (in a temporary folder), and
// the cost of one log line written to it is measured at the end.
//
//   ExamClockBench [runs=3] [minutes=2] [--log]
#include <QApplication>

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BenchPeer.h"
#include "clock/DateTime.h"
#include "core/ClientState.h"
#include "core/Log.h"
#include "net/ExamProtocol.h"
#include "ui/PlatformQt.h"
#include "ui/StartUp.h"
#include "ui/Window.h"
#include "ui/WindowSystem.h"

using namespace exam;
using namespace std::chrono;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DISPLAY");
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    const bool logged = argc > 3 && std::strcmp(argv[3], "--log") == 0;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const int minutes = argc > 2 ? std::atoi(argv[2]) : 2;
    const char* server = "127.0.0.6";
    QTemporaryDir work;
    qputenv(LogFolderVariable, work.filePath("log").toLocal8Bit());
    if (logged && !openLogFile("examclient")) return 1;
    // Lines on the terminal would cost more than the file and hide the table.
    if (logged) setLogObserver([](std::string_view) {}, StandardError::Silent);
    bench::ArrivalLog starts(server, StartReport);
    bench::ArrivalLog ends(server, EndReport);
    if (!starts.listening() || !ends.listening()) {
        std::fprintf(stderr, "the report ports on %s are taken\n", server);
        return 1;
    }
    std::printf("%d exams of %d minutes on the console (nominal end: %d s after the start second)%s\n",
                runs, minutes, 60 * minutes + 1, logged ? ", with the log file on" : "");
    std::printf("%4s %22s %22s\n", "run", "start late (ms)", "end off nominal (ms)");
    double worstStart = 0, worstEnd = 0;
    for (int run = 1; run <= runs; ++run) {
        WindowSystem system;
        defineWindows(system);
        ClientState& s = clientState();
        s.serverAddress = Text(server);
        s.assignedId = Text("bench");
        s.examineeNumber = Text("bench");
        s.paperFolder = Text::fromUtf8(work.filePath("exam").toStdString() + "/");
        s.minutesText = Text(std::to_string(minutes));
        // The start: the beginning of the second three seconds ahead.
        const auto startSecond = time_point_cast<seconds>(system_clock::now()) + seconds(3);
        s.startTimeText = formatDateTime(DateTime{currentDateTime().oleDate + 3.0 / 86400});
        const std::size_t before = ends.times().size();
        const std::size_t startsBefore = starts.times().size();
        openWindow(WindowId::Console, Modality::Modeless);
        const bool ended = bench::loopUntil([&] { return ends.times().size() > before; },
                                            seconds(60 * minutes + 30));
        const auto startTimes = starts.times();
        if (!ended || startTimes.size() <= startsBefore) {
            std::printf("%4d did not start or end\n", run);
            return 1;
        }
        const auto started = startTimes.back();
        const double late = duration<double, std::milli>(started - startSecond).count();
        const auto nominal = startSecond + seconds(60 * minutes + 1);
        const double off = duration<double, std::milli>(ends.times().back() - nominal).count();
        std::printf("%4d %22.1f %22.1f\n", run, late, off);
        worstStart = std::max(worstStart, late);
        worstEnd = std::max(worstEnd, std::abs(off));
        destroyWindow(WindowId::Console);
        bench::loopUntil([] { return false; }, milliseconds(100));
    }
    std::printf("worst: start %.1f ms after its second, end %.1f ms from its second (goal 50 ms: %s)\n",
                worstStart, worstEnd, worstStart <= 50 && worstEnd <= 50 ? "met" : "NOT met");
    if (logged) {
        // What one line costs the loop: a paper progress line, as long as most.
        constexpr int kLines = 20000;
        const auto begun = steady_clock::now();
        for (int i = 0; i < kLines; ++i) {
            logf("paper", "%d bytes received into /srv/exam/2026010001.zip", i);
        }
        const double each = duration<double, std::micro>(steady_clock::now() - begun).count() / kLines;
        std::printf("log on: %s; one line costs %.2f us\n", logFilePath().c_str(), each);
    }
    return 0;
}
