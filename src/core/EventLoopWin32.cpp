// The event loop on a hidden message-only window (EventLoopWin32.h).
//
// Sockets: one WSAAsyncSelect per watched socket, all with one message number; the message names
// the socket, and the socket is looked up in the table of live watches, so what Windows reports
// for a socket without a watch (an accepted socket still carrying its listener's selection, a
// notification queued before its watch ended) is dropped. Ending a watch cancels the selection
// and takes the socket's queued notifications out of the queue, so that a new socket that gets
// the same handle value never receives them. FD_READ and FD_ACCEPT are Windows' own level rule
// (another one after each receive or accept while bytes or connections wait); FD_WRITE is
// passed on only when asked for (awaitWritable), FD_CLOSE once.
//
// Timers: SetCoalescableTimer without coalescing (SetTimer where Windows has no such call). A
// timer has at most one WM_TIMER pending, and WM_TIMER is made only when the queue is otherwise
// empty, so expiries that fall due while a handler runs are merged, never made up. A single-shot
// timer whose WM_TIMER comes before its time (the system's tick is coarser than a millisecond) is
// set again for the rest.
//
// Tasks: a queue beside the window; the window's message only wakes the loop (one at a time, so
// a full message queue never loses a task). The tasks present when the wake-up is handled run;
// those posted meanwhile get a new wake-up, behind the notifications already queued, and the
// timers that have fallen due are fetched before it: WM_TIMER would otherwise wait for a queue
// that a task posting itself never lets empty.
#include "core/EventLoopWin32.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace exam {
namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kSocketMessage = WM_APP + 1;
constexpr UINT kTaskMessage = WM_APP + 2;
constexpr UINT kWakeMessage = WM_APP + 3;
constexpr UINT kZeroTimerMessage = WM_APP + 4;
constexpr wchar_t kWindowClass[] = L"ExamClientEventLoop";

bool isUserInput(UINT message) {
    return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
           (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
           (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK) ||
           message == WM_NCMOUSEHOVER || message == WM_NCMOUSELEAVE || message == WM_INPUT ||
           message == WM_TOUCH || (message >= 0x0241 && message <= 0x0257);  // WM_POINTER*
}

class Win32Loop final : public EventLoop {
public:
    Win32Loop();
    ~Win32Loop() override;

    std::unique_ptr<SocketWatch> watchSocket(SocketHandle socket, SocketRole role,
                                             std::function<void(Readiness)> notify) override;
    std::unique_ptr<Timer> makeTimer(Callback fire) override;
    void post(Callback task) override;
    std::unique_ptr<LoopLevel> makeLevel() override;
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override;
    void ignoreUserInput(bool ignore) override { ignoringInput_ = ignore; }

    struct WatchEntry {
        SOCKET socket = INVALID_SOCKET;
        SocketRole role = SocketRole::Connection;
        std::function<void(Readiness)> notify;
        bool reading = true;
        bool wantWritable = false;
        bool closedReported = false;
    };
    struct TimerEntry {
        Callback fire;
        bool active = false;
        bool firing = false;
        TimerKind kind = TimerKind::SingleShot;
        std::chrono::milliseconds interval{};
        Clock::time_point due;
    };

    std::map<std::uint64_t, WatchEntry> watches_;
    std::map<SOCKET, std::uint64_t> bySocket_;
    std::map<std::uint64_t, TimerEntry> timers_;

    void select(const WatchEntry& w);
    void endWatch(std::uint64_t id);
    void setTimer(std::uint64_t id, std::chrono::milliseconds interval);
    void killTimer(std::uint64_t id) { ::KillTimer(window_, static_cast<UINT_PTR>(id)); }
    void wake() { ::PostMessageW(window_, kWakeMessage, 0, 0); }
    // Delivers a message taken from the queue (user input dropped while the lock holds).
    void dispatch(const MSG& message);

private:
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l);
    void onSocket(SOCKET socket, long event);
    void onTimer(std::uint64_t id);
    void onTasks();
    void notify(std::uint64_t id, Readiness readiness);

    HWND window_ = nullptr;
    std::deque<Callback> tasks_;
    bool wakeUpPosted_ = false;
    std::uint64_t serials_ = 0;
    bool ignoringInput_ = false;
};

class Win32Watch final : public EventLoop::SocketWatch {
public:
    Win32Watch(Win32Loop& loop, std::uint64_t id) : loop_(loop), id_(id) {}
    ~Win32Watch() override { loop_.endWatch(id_); }
    void awaitWritable() override {
        const auto found = loop_.watches_.find(id_);
        if (found != loop_.watches_.end()) found->second.wantWritable = true;
    }
    void setReading(bool reading) override {
        const auto found = loop_.watches_.find(id_);
        if (found == loop_.watches_.end() || found->second.reading == reading) return;
        found->second.reading = reading;
        // Selecting again also makes Windows post every condition that holds now, so bytes or
        // connections that waited while reading was off are told at once.
        loop_.select(found->second);
    }

private:
    Win32Loop& loop_;
    std::uint64_t id_;
};

class Win32Timer final : public EventLoop::Timer {
public:
    Win32Timer(Win32Loop& loop, std::uint64_t id) : loop_(loop), id_(id) {}
    ~Win32Timer() override {
        loop_.killTimer(id_);
        loop_.timers_.erase(id_);
    }
    void start(std::chrono::milliseconds interval, EventLoop::TimerKind kind) override {
        Win32Loop::TimerEntry& t = loop_.timers_[id_];
        t.kind = kind;
        t.interval = std::max(interval, std::chrono::milliseconds(0));
        t.due = Clock::now() + t.interval;
        t.active = true;
        loop_.setTimer(id_, t.interval);
    }
    void stop() override {
        loop_.timers_[id_].active = false;
        loop_.killTimer(id_);
    }
    bool active() const override { return loop_.timers_[id_].active; }

private:
    Win32Loop& loop_;
    std::uint64_t id_;
};

class Win32Level final : public EventLoop::LoopLevel {
public:
    explicit Win32Level(Win32Loop& loop) : loop_(loop) {}
    void run() override {
        while (!quit_) {
            MSG message;
            const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
            if (got == 0) {
                // WM_QUIT ends every level: posted again for the level outside this one.
                ::PostQuitMessage(static_cast<int>(message.wParam));
                return;
            }
            if (got < 0) return;
            loop_.dispatch(message);
        }
    }
    void quit() override {
        quit_ = true;
        loop_.wake();
    }

private:
    Win32Loop& loop_;
    bool quit_ = false;
};

Win32Loop::Win32Loop() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Win32Loop::windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    // A second loop of the process (another thread's) finds the class registered already.
    if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        std::fprintf(stderr, "examclient: the event loop's window class cannot be registered "
                             "(error %lu)\n", ::GetLastError());
        std::abort();
    }
    window_ = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                instance, nullptr);
    if (!window_) {
        // Without its window the thread can neither hear its sockets nor its timers.
        std::fprintf(stderr, "examclient: the event loop's window cannot be made (error %lu)\n",
                     ::GetLastError());
        std::abort();
    }
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32Loop::~Win32Loop() {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
}

std::unique_ptr<EventLoop::SocketWatch> Win32Loop::watchSocket(SocketHandle socket,
                                                               SocketRole role,
                                                               std::function<void(Readiness)> notify) {
    const std::uint64_t id = ++serials_;
    WatchEntry& entry = watches_[id];
    entry.socket = static_cast<SOCKET>(socket);
    entry.role = role;
    entry.notify = std::move(notify);
    bySocket_[entry.socket] = id;
    select(entry);
    return std::make_unique<Win32Watch>(*this, id);
}

void Win32Loop::select(const WatchEntry& w) {
    long events = 0;
    if (w.role == SocketRole::Listening) {
        if (w.reading) events = FD_ACCEPT;
    } else {
        events = FD_WRITE;
        if (w.reading) events |= FD_READ | FD_CLOSE;
    }
    // A listener that pauses keeps a selection with no events, which cancels the notifications
    // but leaves the socket non-blocking, as every socket of the transport is.
    if (::WSAAsyncSelect(w.socket, window_, kSocketMessage, events) == SOCKET_ERROR) {
        std::fprintf(stderr, "examclient: socket notifications cannot be selected (error %d)\n",
                     ::WSAGetLastError());
    }
}

void Win32Loop::endWatch(std::uint64_t id) {
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    const SOCKET socket = found->second.socket;
    watches_.erase(found);
    const auto owner = bySocket_.find(socket);
    if (owner != bySocket_.end() && owner->second == id) bySocket_.erase(owner);
    ::WSAAsyncSelect(socket, window_, 0, 0);
    // Notifications of this socket already queued are taken out; the others go back in their
    // order, behind what is queued meanwhile (only socket notifications, which keep their
    // order among themselves).
    std::vector<MSG> others;
    MSG message;
    while (::PeekMessageW(&message, window_, kSocketMessage, kSocketMessage, PM_REMOVE)) {
        if (static_cast<SOCKET>(message.wParam) != socket) others.push_back(message);
    }
    for (const MSG& kept : others) ::PostMessageW(window_, kSocketMessage, kept.wParam, kept.lParam);
}

std::unique_ptr<EventLoop::Timer> Win32Loop::makeTimer(Callback fire) {
    const std::uint64_t id = ++serials_;
    timers_[id].fire = std::move(fire);
    return std::make_unique<Win32Timer>(*this, id);
}

void Win32Loop::setTimer(std::uint64_t id, std::chrono::milliseconds interval) {
    if (interval.count() == 0) {
        // Due at once: after the messages queued already (Windows' own timers take 10 ms at
        // least, USER_TIMER_MINIMUM).
        ::KillTimer(window_, static_cast<UINT_PTR>(id));
        ::PostMessageW(window_, kZeroTimerMessage, static_cast<WPARAM>(id), 0);
        return;
    }
    const UINT ms = static_cast<UINT>(std::min<std::chrono::milliseconds::rep>(
        std::max<std::chrono::milliseconds::rep>(interval.count(), USER_TIMER_MINIMUM),
        USER_TIMER_MAXIMUM));
    // The exam's clock wants its ticks when they are due, not when saving power suits Windows.
    if (!::SetCoalescableTimer(window_, static_cast<UINT_PTR>(id), ms, nullptr,
                               TIMERV_NO_COALESCING)) {
        ::SetTimer(window_, static_cast<UINT_PTR>(id), ms, nullptr);
    }
}

void Win32Loop::post(Callback task) {
    tasks_.push_back(std::move(task));
    if (!wakeUpPosted_) {
        wakeUpPosted_ = ::PostMessageW(window_, kTaskMessage, 0, 0) != 0;
        if (!wakeUpPosted_) {
            // A full queue (10,000 messages): the task waits in its own queue, and the next
            // turn of runUntil or the next post tries again.
            std::fprintf(stderr, "examclient: the event loop's wake-up cannot be posted (error %lu)\n",
                         ::GetLastError());
        }
    }
}

std::unique_ptr<EventLoop::LoopLevel> Win32Loop::makeLevel() {
    return std::make_unique<Win32Level>(*this);
}

bool Win32Loop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // `done` may wait for a peer in another thread, which the loop does not see: it is asked
    // after every message and at least this often.
    constexpr DWORD kAskEveryMs = 5;
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline) return done();
        if (!tasks_.empty() && !wakeUpPosted_) post({});
        MSG message;
        if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                ::PostQuitMessage(static_cast<int>(message.wParam));
                return done();
            }
            dispatch(message);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const DWORD wait = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(
            std::max<std::chrono::milliseconds::rep>(left.count(), 1), kAskEveryMs));
        ::MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    return true;
}

void Win32Loop::dispatch(const MSG& message) {
    if (ignoringInput_ && isUserInput(message.message)) return;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
}

LRESULT CALLBACK Win32Loop::windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* loop = reinterpret_cast<Win32Loop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (loop) {
        switch (message) {
            case kSocketMessage:
                loop->onSocket(static_cast<SOCKET>(w), WSAGETSELECTEVENT(l));
                return 0;
            case WM_TIMER:
            case kZeroTimerMessage: {
                const auto id = static_cast<std::uint64_t>(w);
                const auto found = loop->timers_.find(id);
                // A zero-interval message of a timer restarted since with an interval, or the
                // other way round, is stale.
                const bool zero = found != loop->timers_.end() && found->second.interval.count() == 0;
                if ((message == kZeroTimerMessage) == zero || found == loop->timers_.end()) {
                    loop->onTimer(id);
                }
                return 0;
            }
            case kTaskMessage:
                loop->onTasks();
                return 0;
            case kWakeMessage:
                return 0;
            default:
                break;
        }
    }
    return ::DefWindowProcW(window, message, w, l);
}

void Win32Loop::onSocket(SOCKET socket, long event) {
    const auto owner = bySocket_.find(socket);
    // No watch (any more): an accepted socket with its listener's selection, or a notification
    // that was on its way when its watch ended.
    if (owner == bySocket_.end()) return;
    const std::uint64_t id = owner->second;
    WatchEntry& w = watches_.at(id);
    switch (event) {
        case FD_READ:
            if (w.reading && !w.closedReported) notify(id, Readiness::Readable);
            break;
        case FD_ACCEPT:
            if (w.reading) notify(id, Readiness::Acceptable);
            break;
        case FD_WRITE:
            // The one after connect and accept, unasked, is dropped.
            if (w.wantWritable) {
                w.wantWritable = false;
                notify(id, Readiness::Writable);
            }
            break;
        case FD_CLOSE:
            if (w.reading && !w.closedReported) {
                w.closedReported = true;
                notify(id, Readiness::Closed);
            }
            break;
        default:
            break;
    }
}

void Win32Loop::notify(std::uint64_t id, Readiness readiness) {
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    // A copy: the callback may end its own watch.
    const std::function<void(Readiness)> callback = found->second.notify;
    if (callback) callback(readiness);
}

void Win32Loop::onTimer(std::uint64_t id) {
    auto found = timers_.find(id);
    if (found == timers_.end() || !found->second.active) {
        killTimer(id);
        return;
    }
    TimerEntry& t = found->second;
    // Not again while its callback runs a nested level: the tick is merged into the next.
    if (t.firing) return;
    if (t.kind == TimerKind::SingleShot) {
        const auto now = Clock::now();
        if (now < t.due) {
            setTimer(id, std::chrono::ceil<std::chrono::milliseconds>(t.due - now));
            return;
        }
        killTimer(id);
        t.active = false;
    }
    t.firing = true;
    const Callback fire = t.fire;
    if (fire) fire();
    found = timers_.find(id);
    if (found == timers_.end()) return;
    found->second.firing = false;
    if (found->second.active && found->second.kind == TimerKind::Repeating &&
        found->second.interval.count() == 0) {
        setTimer(id, found->second.interval);
    }
}

void Win32Loop::onTasks() {
    // Tasks posted from here on wait for a later turn: their wake-up is posted behind the
    // notifications queued meanwhile, and the timers that have fallen due are fetched before it
    // (PeekMessageW takes them out of turn). The wake-up is posted first, so that a timer that
    // opens a modal window does not hold the tasks until the window closes.
    wakeUpPosted_ = true;
    for (std::size_t n = tasks_.size(); n > 0 && !tasks_.empty(); --n) {
        Callback task = std::move(tasks_.front());
        tasks_.pop_front();
        if (task) task();
    }
    wakeUpPosted_ = !tasks_.empty() && ::PostMessageW(window_, kTaskMessage, 0, 0) != 0;
    if (!tasks_.empty()) {
        MSG message;
        while (::PeekMessageW(&message, window_, WM_TIMER, WM_TIMER, PM_REMOVE)) dispatch(message);
    }
}

}  // namespace

std::unique_ptr<EventLoop> makeWin32EventLoop() { return std::make_unique<Win32Loop>(); }

}  // namespace exam
