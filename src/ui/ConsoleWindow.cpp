#include "ui/ConsoleWindow.h"

#include <chrono>
#include <optional>

#include "clock/DateTime.h"
#include "clock/ExamTimes.h"
#include "clock/InputLock.h"
#include "clock/IntervalTimer.h"
#include "clock/NumberText.h"
#include "clock/StartTrigger.h"
#include "core/ClientState.h"
#include "core/Log.h"
#include "core/MessageText.h"
#include "files/AnswerArchive.h"
#include "files/ExamPaths.h"
#include "files/PaperReception.h"
#include "files/ZipArchiver.h"
#include "net/ExamProtocol.h"
#include "net/TcpClient.h"
#include "net/TcpListener.h"
#include "ui/Window.h"
#include "ui/WindowSystem.h"

namespace exam {

WindowDefinition consoleWindowDefinition() {
    const Text tab = GBK("选择夹1");
    auto label = [&](int page, const Text& name, Rect at, const Text& caption, int fontPixels,
                     Alignment alignment) {
        return ControlDefinition{.kind = ControlKind::Label, .name = name, .parent = tab,
                                 .page = page, .geometry = at, .caption = caption,
                                 .fontPixels = fontPixels, .textColour = kBlack,
                                 .background = kButtonFace, .alignment = alignment};
    };
    auto timer = [&](int page, const Text& name, WindowHandler tick) {
        return ControlDefinition{.kind = ControlKind::Timer, .name = name, .parent = tab,
                                 .page = page, .timerPeriod = 0,
                                 .events = {{IntervalTimer::Tick, tick}}};
    };
    auto client = [&](int page, const Text& name, std::vector<EventBinding> events) {
        return ControlDefinition{.kind = ControlKind::Client, .name = name, .parent = tab,
                                 .page = page, .events = std::move(events)};
    };
    auto listener = [&](const Text& name, std::int32_t port, WindowHandler entered) {
        return ControlDefinition{.kind = ControlKind::Listener, .name = name, .parent = tab,
                                 .page = 2, .listenerPort = port,
                                 .events = {{TcpListener::ClientEntered, entered}}};
    };
    constexpr Alignment left = Alignment::Left, centre = Alignment::Centre;
    return WindowDefinition{
        .id = WindowId::Console,
        .caption = Text(),
        .width = 525,
        .height = 185,
        .background = BackgroundMode::ButtonFace,
        .controls =
            {
                {.kind = ControlKind::TabControl, .name = tab, .geometry = {8, 8, 512, 176},
                 .background = kButtonFace, .pages = 3},
                // Page 0: waiting for the start.
                label(0, GBK("标签1"), {16, 16, 456, 48}, GBK("请等待监考员发出开始考试指令"), 32, left),
                label(0, GBK("标签5"), {16, 57, 456, 48}, GBK("考试开始前请不要进行任何操作"), 32, left),
                label(0, GBK("时间标签"), {120, 120, 240, 24}, Text(" "), 0, centre),
                timer(0, GBK("时钟1"), onStartTrigger),
                timer(0, GBK("时钟3"), onInputLock),
                client(0, GBK("考题接受客户"), {{TcpClient::DataArrival, onPaperData}}),
                {.kind = ControlKind::Archiver, .name = GBK("ZIP压缩1"), .parent = tab, .page = 0},
                // Page 1: the countdown.
                label(1, GBK("标签3"), {8, 8, 232, 24}, GBK("本场考试剩余时间："), 0, left),
                label(1, GBK("分钟标签"), {144, 40, 80, 56}, GBK("标签"), 35, centre),
                label(1, GBK("标签4"), {230, 39, 32, 56}, GBK("："), 35, centre),
                label(1, GBK("秒标签"), {250, 39, 80, 56}, GBK("标签"), 35, centre),
                timer(1, GBK("时钟2"), onCountdown),
                client(1, GBK("客户1"), {}),
                // Page 2: the end.
                label(2, GBK("标签2"), {40, 16, 432, 72}, GBK("考试结束！请等待收卷完成后有序离场。"), 24,
                      left),
                listener(GBK("服务器1"), CollectListener, onCollectConnection),
                listener(GBK("服务器2"), FinishListener, onFinishConnection),
                client(2, GBK("客户2"), {}),
                // On every page, below the page's own lines: what keeps the examinee from the
                // paper, so that an exam without its paper never looks like an ordinary one.
                {.kind = ControlKind::Label, .name = GBK("提示标签"), .geometry = {16, 156, 496, 22},
                 .caption = Text(" "), .fontPixels = 16, .textColour = 0xC00000,
                 .background = kButtonFace, .alignment = centre},
            },
        .events = {{Created, onConsoleCreated}},
    };
}

namespace {

// Where the console stands in the room's exam. A console that opens after the start second
// (a client restarted during the exam, an examinee who logs in late) joins the running exam
// instead of waiting for a start that has passed, and one that opens after the end second ends
// at once, as the room's consoles did at that second.
enum class Phase {
    Waiting,  // for the start second (or for nothing, without a readable start)
    Joining,  // the exam runs already: for the paper, then the exam is joined
    Late,     // the exam is over already: the end comes with the first tick
    Running,  // the countdown
    Over,     // the end page
};

// What the console keeps between its events beyond the state of its controls. One console is
// open at a time, and its creation starts a new run.
struct ConsoleRun {
    StartTrigger trigger;
    PaperReception paper;
    AnswerArchive answers;
    Phase phase = Phase::Waiting;
    std::chrono::steady_clock::time_point opened;
};

// The console's one-second ticks fall this long after each whole second of the clock, so that
// every seat of the room starts and ends within the same few milliseconds, and a tick never
// comes just before the second that it is to show.
constexpr std::chrono::milliseconds kTickAfterSecond{10};
// How long a console that joins a running exam waits for a paper that never arrives whole before
// it lets the examinee work with whatever the paper folder holds.
constexpr std::chrono::seconds kJoinWait{30};

ConsoleRun& run() {
    static ConsoleRun console;
    return console;
}

ZipArchiver& archiver(Window& window) { return window.archiver(GBK("ZIP压缩1")); }

// The text after subtracting one from a number text.
Text oneLess(const Text& number) { return formatNumber(parseNumber(number) - 1); }

void packAnswers(Window& window) {
    run().answers.pack(clientState(), archiver(window));
}

SharedBytes readAnswerArchive() {
    return run().answers.read(clientState());
}

void sendAnswers(Window& window, const Text& listenerName, const char* what) {
    TcpListener& listener = window.listener(listenerName);
    const Text peer = listener.currentClient();
    const SharedBytes answers = readAnswerArchive();
    const bool sending = listener.sendToClient(peer, answers);
    if (answers->empty()) {
        logf(what, "%s: there is no answer archive yet; nothing is sent", peer.c_str());
    } else {
        logf(what, "%s: %s the answer archive %s (%zu bytes)", peer.c_str(),
             sending ? "sending" : "cannot send", logText(answerArchivePath(clientState())).c_str(),
             answers->size());
    }
}

// One short line on the console when the examinee would otherwise sit at an exam without its
// paper; the log says why in full.
void showPaperTrouble(Window& window) {
    using Trouble = PaperReception::Trouble;
    const Trouble trouble = run().paper.trouble();
    if (trouble == Trouble::None) return;
    const Text& line = trouble == Trouble::FolderUnusable || trouble == Trouble::ArchiveUnwritten
                           ? GBK("考试文件夹无法写入，请举手联系监考员")
                           : GBK("试题未能打开，请举手联系监考员");
    if (window.getText(GBK("提示标签")) == line) return;
    window.setText(GBK("提示标签"), line);
    logf("exam", "the console asks the examinee to call the invigilator: %s",
         line.toUtf8().c_str());
}

void unpackPaper(Window& window, ZipArchiver::ExistingFiles existing) {
    run().paper.unpack(clientState(), archiver(window), existing);
    showPaperTrouble(window);
}

void sendReport(Window& window, const Text& clientName, std::int32_t port, const char* what) {
    const ClientState& state = clientState();
    TcpClient& report = window.client(clientName);
    report.connect(state.serverAddress, port);
    const bool sent = report.send(state.assignedId);
    logf("exam", "%s report for id %s %s", what, logText(state.assignedId).c_str(),
         sent ? "sent" : "not sent: the exam server cannot be reached");
}

// The start sequence. `late` is for a console that joins the running exam at `now`: it lays out
// only what the paper folder lacks and counts down the time the room has left.
void startExam(Window& window, bool late, DateTime now) {
    window.timer(GBK("时钟1")).setPeriod(0);
    window.timer(GBK("时钟2")).setPeriod(1000);
    window.timer(GBK("时钟3")).setPeriod(0);
    run().phase = Phase::Running;
    const ClientState& state = clientState();
    const ExamTimes times(state.startTimeText, state.minutesText);
    const std::optional<std::int64_t> left = late ? times.secondsLeft(now) : std::nullopt;
    if (!late) {
        logf("exam", "the exam starts (start time %s, %s minutes)",
             logText(state.startTimeText).c_str(), logText(state.minutesText).c_str());
    } else if (left) {
        logf("exam", "the console joins the running exam (start time %s): %lld min %lld s left",
             logText(state.startTimeText).c_str(), static_cast<long long>(*left / 60),
             static_cast<long long>(*left % 60));
    } else {
        logf("exam", "the console joins the running exam (start time %s); %s minutes cannot be "
             "counted down to an end", logText(state.startTimeText).c_str(),
             logText(state.minutesText).c_str());
    }
    // Input stays locked while the paper is unpacked. A console that joins late keeps every file
    // the paper folder holds: the examinee may have changed them before a restart.
    unpackPaper(window, late ? ZipArchiver::ExistingFiles::Keep : ZipArchiver::ExistingFiles::Replace);
    blockInput(false);
    sendReport(window, GBK("客户1"), StartReport, "start");
    window.setText(GBK("分钟标签"), left ? formatNumber(double(*left / 60)) : state.minutesText);
    window.setText(GBK("秒标签"), left ? formatNumber(double(*left % 60)) : Text("0"));
    window.selectPage(GBK("选择夹1"), 1);
}

void endExam(Window& window) {
    window.timer(GBK("时钟2")).setPeriod(0);
    window.timer(GBK("时钟3")).setPeriod(50);
    run().phase = Phase::Over;
    logf("exam", "time is up: the exam ends");
    sendReport(window, GBK("客户2"), EndReport, "end");
    window.selectPage(GBK("选择夹1"), 2);
    packAnswers(window);
}

// A console that joins a running exam does so once the paper of this run has arrived whole, or
// at once when the paper folder holds the paper from before a restart; a paper that does not
// come whole within kJoinWait leaves the examinee with what there is.
bool readyToJoin() {
    return run().paper.complete() || PaperReception::folderHoldsFiles(clientState()) ||
           std::chrono::steady_clock::now() - run().opened >= kJoinWait;
}

}  // namespace

void onConsoleCreated(Window& window) {
    // Who may collect and finish. The listeners listen already, but they accept only when the
    // event loop runs again, after this handler: a connection that came before this point waits
    // in the system's queue and is judged by the filter as well.
    const AddressFilter invigilators = readInvigilatorAllowList();
    window.listener(GBK("服务器1")).setAllowedPeers(invigilators);
    window.listener(GBK("服务器2")).setAllowedPeers(invigilators);
    const ClientState& state = clientState();
    logf("exam", "the console opens for examinee %s: start %s, %s minutes",
         logText(state.examineeNumber).c_str(), logText(state.startTimeText).c_str(),
         logText(state.minutesText).c_str());
    const DateTime now = currentDateTime();
    run().trigger.arm(now);
    run().opened = std::chrono::steady_clock::now();
    switch (ExamTimes(state.startTimeText, state.minutesText).phaseAt(now)) {
        case ExamTimes::Phase::Running:
            run().phase = Phase::Joining;
            logf("exam", "the exam has been running since %s: the console joins it once the "
                 "paper is there", logText(state.startTimeText).c_str());
            break;
        case ExamTimes::Phase::Over:
            run().phase = Phase::Late;
            logf("exam", "the exam is over already (start %s, %s minutes): the console ends it",
                 logText(state.startTimeText).c_str(), logText(state.minutesText).c_str());
            break;
        default:
            run().phase = Phase::Waiting;
            break;
    }
    if (!run().paper.begin(state)) showPaperTrouble(window);
    window.timer(GBK("时钟1")).setPeriod(1000, untilNextSecond() + kTickAfterSecond);
    setVisible(WindowId::Confirm, false);
    window.client(GBK("考题接受客户")).connect(paperServiceHost(), PaperService);
    window.timer(GBK("时钟3")).setPeriod(500);
}

void onStartTrigger(Window& window) {
    const DateTime now = currentDateTime();
    window.setText(GBK("时间标签"), formatDateTime(now));
    const ClientState& state = clientState();
    switch (run().phase) {
        case Phase::Waiting:
            if (run().trigger.fires(now, state.startTimeText)) startExam(window, false, now);
            break;
        case Phase::Joining:
            if (!readyToJoin()) break;
            // The wait may have lasted until after the end.
            if (ExamTimes(state.startTimeText, state.minutesText).phaseAt(now) ==
                ExamTimes::Phase::Over) {
                window.timer(GBK("时钟1")).setPeriod(0);
                endExam(window);
            } else {
                startExam(window, true, now);
            }
            break;
        case Phase::Late:
            window.timer(GBK("时钟1")).setPeriod(0);
            endExam(window);
            break;
        default:
            break;
    }
}

void onCountdown(Window& window) {
    const Text minutes = window.getText(GBK("分钟标签"));
    const Text seconds = window.getText(GBK("秒标签"));
    const Text zero("0");
    if (sameText(minutes, zero) && sameText(seconds, zero)) {
        endExam(window);
        return;
    }
    Text secondsLeft = seconds;
    if (sameText(seconds, zero)) {
        window.setText(GBK("分钟标签"), oneLess(minutes));
        secondsLeft = Text("60");
    }
    window.setText(GBK("秒标签"), oneLess(secondsLeft));
}

void onInputLock(Window& window) {
    // While waiting, the lock keeps the examinee from starting early. When no start can come
    // (no schedule, an unreadable one), it would only lock the examinee out for good. A console
    // that joins a running exam holds the lock only until the paper is laid out, as at a start.
    const bool waiting = window.timer(GBK("时钟3")).period() == 500;
    if (waiting && run().phase == Phase::Waiting &&
        !run().trigger.pending(clientState().startTimeText)) {
        return;
    }
    blockInput(true);
}

void onPaperData(Window& window) {
    const bool kept =
        run().paper.receive(clientState(), window.client(GBK("考题接受客户")).receivedData());
    // Bytes after the start are never unpacked, so losing them takes nothing from the examinee.
    if (!kept && window.currentPage(GBK("选择夹1")) == 0) showPaperTrouble(window);
}

void onCollectConnection(Window& window) {
    sendAnswers(window, GBK("服务器1"), "collect");
}

void onFinishConnection(Window& window) {
    window.timer(GBK("时钟2")).setPeriod(0);
    window.timer(GBK("时钟3")).setPeriod(50);
    // A start that is still to come runs all the same (the invigilator may finish early by
    // mistake); a console still joining or about to end does not undo the end.
    if (run().phase != Phase::Waiting) {
        window.timer(GBK("时钟1")).setPeriod(0);
        run().phase = Phase::Over;
    }
    logf("finish", "%s ends the exam", window.listener(GBK("服务器2")).currentClient().c_str());
    window.selectPage(GBK("选择夹1"), 2);
    packAnswers(window);
    sendAnswers(window, GBK("服务器2"), "finish");
}

}  // namespace exam
