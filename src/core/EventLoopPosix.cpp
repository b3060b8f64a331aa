// The event loop on poll() (ppoll, for timers finer than a millisecond). A turn waits for the
// first of: a watched socket ready, a timer due, a task posted; then it delivers the sockets'
// readiness, the timers that have fallen due and the tasks posted before the tasks' step began.
// Watches and timers are found by a number of their own in every delivery, never by descriptor,
// so a callback that ends another watch (or makes a new one on a descriptor number that was just
// closed) never gets a notification meant for what was there before.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "core/EventLoopPosix.h"

namespace exam {
namespace {

using Clock = std::chrono::steady_clock;

class PosixLoop final : public EventLoop {
public:
    ~PosixLoop() override = default;

    std::unique_ptr<SocketWatch> watchSocket(SocketHandle socket, SocketRole role,
                                             std::function<void(Readiness)> notify) override;
    std::unique_ptr<Timer> makeTimer(Callback fire) override;
    void post(Callback task) override { tasks_.push_back(std::move(task)); }
    std::unique_ptr<LoopLevel> makeLevel() override;
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override;
    void ignoreUserInput(bool ignore) override { ignoringInput_ = ignore; }

    struct WatchEntry {
        int fd = -1;
        SocketRole role = SocketRole::Connection;
        std::function<void(Readiness)> notify;
        bool reading = true;
        bool wantWritable = false;
        bool closedReported = false;
        bool greeting = false;  // the Writable that Windows sends after connect and accept
    };
    struct TimerEntry {
        Callback fire;
        bool active = false;
        bool firing = false;
        TimerKind kind = TimerKind::SingleShot;
        Clock::duration interval{};
        Clock::time_point due;
    };

    std::map<std::uint64_t, WatchEntry> watches_;
    std::map<std::uint64_t, TimerEntry> timers_;

    // One turn, waiting at most `limit` when nothing is due.
    void turn(Clock::duration limit);

private:
    void deliver(std::uint64_t id, short revents);
    void notify(std::uint64_t id, Readiness readiness);
    void fireTimers();
    void runTasks();

    std::deque<Callback> tasks_;
    std::uint64_t serials_ = 0;
    bool ignoringInput_ = false;

    friend class PosixWatch;
    friend class PosixTimer;
};

class PosixWatch final : public EventLoop::SocketWatch {
public:
    PosixWatch(PosixLoop& loop, std::uint64_t id) : loop_(loop), id_(id) {}
    ~PosixWatch() override { loop_.watches_.erase(id_); }
    void awaitWritable() override {
        const auto found = loop_.watches_.find(id_);
        if (found != loop_.watches_.end()) found->second.wantWritable = true;
    }
    void setReading(bool reading) override {
        const auto found = loop_.watches_.find(id_);
        if (found != loop_.watches_.end()) found->second.reading = reading;
    }

private:
    PosixLoop& loop_;
    std::uint64_t id_;
};

class PosixTimer final : public EventLoop::Timer {
public:
    PosixTimer(PosixLoop& loop, std::uint64_t id) : loop_(loop), id_(id) {}
    ~PosixTimer() override { loop_.timers_.erase(id_); }
    void start(std::chrono::milliseconds interval, EventLoop::TimerKind kind) override {
        PosixLoop::TimerEntry& t = loop_.timers_[id_];
        t.kind = kind;
        t.interval = interval < std::chrono::milliseconds(0) ? Clock::duration{} : interval;
        t.due = Clock::now() + t.interval;
        t.active = true;
    }
    void stop() override { loop_.timers_[id_].active = false; }
    bool active() const override { return loop_.timers_[id_].active; }

private:
    PosixLoop& loop_;
    std::uint64_t id_;
};

class PosixLevel final : public EventLoop::LoopLevel {
public:
    explicit PosixLevel(PosixLoop& loop) : loop_(loop) {}
    void run() override {
        while (!quit_) loop_.turn(std::chrono::hours(1));
    }
    void quit() override { quit_ = true; }

private:
    PosixLoop& loop_;
    bool quit_ = false;
};

std::unique_ptr<EventLoop::SocketWatch> PosixLoop::watchSocket(SocketHandle socket,
                                                               SocketRole role,
                                                               std::function<void(Readiness)> notify) {
    const std::uint64_t id = ++serials_;
    WatchEntry& entry = watches_[id];
    entry.fd = static_cast<int>(socket);
    entry.role = role;
    entry.notify = std::move(notify);
    entry.greeting = role == SocketRole::Connection;
    return std::make_unique<PosixWatch>(*this, id);
}

std::unique_ptr<EventLoop::Timer> PosixLoop::makeTimer(Callback fire) {
    const std::uint64_t id = ++serials_;
    timers_[id].fire = std::move(fire);
    return std::make_unique<PosixTimer>(*this, id);
}

std::unique_ptr<EventLoop::LoopLevel> PosixLoop::makeLevel() {
    return std::make_unique<PosixLevel>(*this);
}

bool PosixLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // `done` may wait for a peer in another thread, which the loop does not see: it is asked
    // at least this often.
    constexpr auto kAskEvery = std::chrono::milliseconds(5);
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline) return done();
        turn(std::min<Clock::duration>(deadline - now, kAskEvery));
    }
    return true;
}

void PosixLoop::turn(Clock::duration limit) {
    Clock::duration wait = limit;
    std::vector<pollfd> polled;
    std::vector<std::uint64_t> ids;
    bool greetings = false;
    for (const auto& [id, w] : watches_) {
        greetings = greetings || w.greeting;
        short events = 0;
        if (w.reading && !w.closedReported) events |= POLLIN;
        if (w.wantWritable) events |= POLLOUT;
        if (events == 0) continue;
        polled.push_back({w.fd, events, 0});
        ids.push_back(id);
    }
    const auto now = Clock::now();
    if (!tasks_.empty() || greetings) wait = Clock::duration{};
    for (const auto& [id, t] : timers_) {
        // A timer whose callback runs (in a nested loop) is not due again until it returns.
        if (t.active && !t.firing) wait = std::min(wait, std::max(Clock::duration{}, t.due - now));
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int ready = ::ppoll(polled.data(), polled.size(), &timeout, nullptr);
    if (ready > 0) {
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].revents != 0) deliver(ids[i], polled[i].revents);
        }
    }
    if (greetings) {
        std::vector<std::uint64_t> greeted;
        for (auto& [id, w] : watches_) {
            if (w.greeting) greeted.push_back(id);
            w.greeting = false;
        }
        for (const std::uint64_t id : greeted) notify(id, Readiness::Writable);
    }
    fireTimers();
    runTasks();
}

void PosixLoop::deliver(std::uint64_t id, short revents) {
    auto found = watches_.find(id);
    if (found == watches_.end()) return;
    if (revents & POLLNVAL) {
        // The descriptor was closed under its watch, against the contract: it is not polled
        // again rather than waking every turn.
        found->second.reading = false;
        found->second.wantWritable = false;
        return;
    }
    if (found->second.role == SocketRole::Listening) {
        if (found->second.reading) notify(id, Readiness::Acceptable);
        return;
    }
    if ((revents & POLLOUT) && found->second.wantWritable) {
        found->second.wantWritable = false;
        notify(id, Readiness::Writable);
        found = watches_.find(id);
        if (found == watches_.end()) return;
    }
    WatchEntry& w = found->second;
    if (!(revents & (POLLIN | POLLHUP | POLLERR)) || !w.reading || w.closedReported) return;
    // As Windows reports it: bytes to read, or else the peer's end as a notification of its own.
    char byte = 0;
    const ssize_t peeked = ::recv(w.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                                      errno == ENOTSOCK))) {
        // Nothing there after all, or not a socket (a pipe): a Readable that may find nothing.
        notify(id, Readiness::Readable);
        return;
    }
    w.closedReported = true;
    notify(id, Readiness::Closed);
}

void PosixLoop::notify(std::uint64_t id, Readiness readiness) {
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    // A copy: the callback may end its own watch.
    const std::function<void(Readiness)> callback = found->second.notify;
    if (callback) callback(readiness);
}

void PosixLoop::fireTimers() {
    const auto now = Clock::now();
    std::vector<std::pair<Clock::time_point, std::uint64_t>> due;
    for (const auto& [id, t] : timers_) {
        if (t.active && !t.firing && t.due <= now) due.emplace_back(t.due, id);
    }
    std::sort(due.begin(), due.end());
    for (const auto& [when, id] : due) {
        auto found = timers_.find(id);
        if (found == timers_.end()) continue;
        TimerEntry& t = found->second;
        if (!t.active || t.firing || t.due > now) continue;
        if (t.kind == TimerKind::SingleShot) {
            t.active = false;
        } else {
            // Expiries missed meanwhile are merged into this call, never made up.
            t.due += t.interval;
            if (t.due < now) t.due = now + t.interval;
        }
        t.firing = true;
        const Callback fire = t.fire;
        if (fire) fire();
        found = timers_.find(id);
        if (found != timers_.end()) found->second.firing = false;
    }
}

void PosixLoop::runTasks() {
    // Tasks posted from here on wait for the next turn.
    for (std::size_t n = tasks_.size(); n > 0 && !tasks_.empty(); --n) {
        Callback task = std::move(tasks_.front());
        tasks_.pop_front();
        if (task) task();
    }
}

}  // namespace

std::unique_ptr<EventLoop> makePosixEventLoop() { return std::make_unique<PosixLoop>(); }

}  // namespace exam
