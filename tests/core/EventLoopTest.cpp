// The event loop's contract (core/EventLoop.h), held against the installed loop: run by the
// portable tests' main on the POSIX loop, and as EventLoopQtTest on Qt's. Sockets are real
// loopback connections made with the transport's own socket calls.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/EventLoop.h"
#include "net/Socket.h"

using namespace exam;
using namespace exam::test;
using namespace std::chrono_literals;
using Readiness = EventLoop::Readiness;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback connection: the listener, our end and the far end, all non-blocking.
struct Connection {
    socket::Handle listener = socket::kNoHandle;
    socket::Handle near = socket::kNoHandle;
    socket::Handle far = socket::kNoHandle;

    Connection() {
        listener = socket::listenOn(0);
        REQUIRE(listener != socket::kNoHandle);
        const std::uint16_t port = portOf(listener);
        near = socket::connectTo({0x7F000001, port}, 5s);
        REQUIRE(near != socket::kNoHandle);
        bool wouldBlock = false;
        REQUIRE(waitFor([&] {
            far = socket::acceptOne(listener, &wouldBlock);
            return far != socket::kNoHandle;
        }));
    }
    ~Connection() {
        for (socket::Handle h : {listener, near, far}) socket::closeHandle(h);
    }

    // The port the system chose for a listener on port 0.
    static std::uint16_t portOf(socket::Handle listening) {
        const auto local = socket::localEndpoint(listening);
        return local ? local->port : 0;
    }
};

bool sendAll(socket::Handle h, const std::string& bytes) {
    std::size_t sent = 0;
    const auto deadline = Clock::now() + kWatchdog;
    while (sent < bytes.size() && Clock::now() < deadline) {
        const socket::IoResult r = socket::sendSome(h, bytes.data() + sent, bytes.size() - sent);
        if (r.status == socket::IoResult::Done) sent += r.count;
        if (r.status == socket::IoResult::Failed) return false;
        if (r.status == socket::IoResult::WouldBlock) std::this_thread::sleep_for(1ms);
    }
    return sent == bytes.size();
}

// Reads what is there now; the end of the stream (or a reset) sets `ended`.
std::string drain(socket::Handle h, bool* ended = nullptr) {
    std::string got;
    char buffer[65536];
    for (;;) {
        const socket::IoResult r = socket::receive(h, buffer, sizeof buffer);
        if (r.status == socket::IoResult::Done) {
            got.append(buffer, r.count);
            continue;
        }
        if (r.status != socket::IoResult::WouldBlock && ended) *ended = true;
        return got;
    }
}

}  // namespace

TEST_CASE("a posted task runs later, in the order posted") {
    std::vector<int> ran;
    eventLoop().post([&] { ran.push_back(1); });
    eventLoop().post([&] { ran.push_back(2); });
    REQUIRE(ran.empty());  // never inside post()
    REQUIRE(waitFor([&] { return ran.size() == 2; }));
    REQUIRE(ran == std::vector<int>{1, 2});
}

TEST_CASE("a task that posts itself again starves neither timers nor sockets") {
    Connection c;
    int turns = 0;
    bool stop = false;
    std::function<void()> again = [&] {
        ++turns;
        if (!stop) eventLoop().post(again);
    };
    eventLoop().post(again);
    bool fired = false;
    const auto timer = eventLoop().makeTimer([&] { fired = true; });
    timer->start(20ms, EventLoop::TimerKind::SingleShot);
    bool readable = false;
    const auto watch = eventLoop().watchSocket(c.near, EventLoop::SocketRole::Connection,
                                               [&](Readiness r) { readable |= r == Readiness::Readable; });
    REQUIRE(sendAll(c.far, "x"));
    REQUIRE(waitFor([&] { return fired && readable; }, 2s));
    REQUIRE(turns > 1);
    stop = true;
    spin(20ms);
}

TEST_CASE("a task posted by a task waits for a later turn") {
    // The first task posts the second; a timer that is due by then runs in between.
    std::vector<std::string> order;
    const auto timer = eventLoop().makeTimer([&] { order.push_back("timer"); });
    timer->start(0ms, EventLoop::TimerKind::SingleShot);
    eventLoop().post([&] {
        order.push_back("first");
        std::this_thread::sleep_for(5ms);
        eventLoop().post([&] { order.push_back("second"); });
    });
    REQUIRE(waitFor([&] { return order.size() == 3; }));
    INFO(order[0] << " " << order[1] << " " << order[2]);
    REQUIRE(order.back() == "second");
}

TEST_CASE("tasks go on in a nested level that a timer opens while tasks wait") {
    // A task that posts itself keeps tasks waiting at every turn; a timer then opens a nested
    // level, in which a newly posted task must still run (the window layer's deferred
    // destruction, which closes a modal window, is such a task).
    bool stop = false;
    std::function<void()> again = [&] {
        if (!stop) eventLoop().post(again);
    };
    eventLoop().post(again);
    bool inLevel = false;
    bool ranInLevel = false;
    bool opened = false;
    const auto timer = eventLoop().makeTimer([&] {
        opened = true;
        const auto level = eventLoop().makeLevel();
        eventLoop().post([&] { ranInLevel = inLevel; });
        const auto check = eventLoop().makeTimer([&] {
            if (ranInLevel) level->quit();
        });
        check->start(5ms, EventLoop::TimerKind::Repeating);
        const auto watchdog = eventLoop().makeTimer([&] { level->quit(); });
        watchdog->start(2s, EventLoop::TimerKind::SingleShot);
        inLevel = true;
        level->run();
        inLevel = false;
    });
    timer->start(20ms, EventLoop::TimerKind::SingleShot);
    REQUIRE(waitFor([&] { return opened; }, 5s));
    stop = true;
    spin(20ms);
    REQUIRE(ranInLevel);
}

TEST_CASE("destroyLater destroys in a later turn") {
    struct Marker {
        bool* gone;
        ~Marker() { *gone = true; }
    };
    bool gone = false;
    eventLoop().destroyLater(std::unique_ptr<Marker>(new Marker{&gone}));
    const bool goneAtOnce = gone;
    REQUIRE(waitFor([&] { return gone; }));
    REQUIRE(!goneAtOnce);
}

TEST_CASE("a single-shot timer fires once, one interval after start") {
    int calls = 0;
    Clock::time_point firedAt;
    const auto timer = eventLoop().makeTimer([&] {
        ++calls;
        firedAt = Clock::now();
    });
    const auto started = Clock::now();
    timer->start(50ms, EventLoop::TimerKind::SingleShot);
    REQUIRE(timer->active());
    REQUIRE(waitFor([&] { return calls == 1; }));
    REQUIRE(firedAt - started >= 50ms);
    REQUIRE(!timer->active());
    spin(120ms);
    REQUIRE(calls == 1);
}

TEST_CASE("a repeating timer merges the expiries of a busy thread") {
    int calls = 0;
    const auto timer = eventLoop().makeTimer([&] {
        // The first call holds the thread for five periods.
        if (++calls == 1) std::this_thread::sleep_for(500ms);
    });
    // Periods long against a busy machine's delays: the next due expiry is about one period
    // after the merged call, and the short look below must end before it on a loaded machine.
    timer->start(100ms, EventLoop::TimerKind::Repeating);
    REQUIRE(waitFor([&] { return calls >= 2; }));
    // The second call comes right after the busy one, not five times over.
    spin(30ms);
    REQUIRE(calls == 2);
    timer->stop();
    REQUIRE(!timer->active());
    const int stopped = calls;
    spin(120ms);
    REQUIRE(calls == stopped);
}

TEST_CASE("start restarts a running timer") {
    int calls = 0;
    const auto timer = eventLoop().makeTimer([&] { ++calls; });
    timer->start(100ms, EventLoop::TimerKind::SingleShot);
    spin(60ms);
    const auto restarted = Clock::now();
    timer->start(100ms, EventLoop::TimerKind::SingleShot);
    REQUIRE(waitFor([&] { return calls == 1; }));
    REQUIRE(Clock::now() - restarted >= 100ms);
}

TEST_CASE("a timer may end itself from its own callback") {
    int calls = 0;
    std::unique_ptr<EventLoop::Timer> timer;
    timer = eventLoop().makeTimer([&] {
        ++calls;
        timer.reset();
    });
    timer->start(10ms, EventLoop::TimerKind::Repeating);
    REQUIRE(waitFor([&] { return !timer; }));
    spin(60ms);
    REQUIRE(calls == 1);
}

TEST_CASE("a timer is not called again while its callback runs a nested level") {
    int calls = 0;
    int nestedCalls = 0;
    const auto timer = eventLoop().makeTimer([&] {
        if (++calls > 1) return;
        const auto level = eventLoop().makeLevel();
        const auto quit = eventLoop().makeTimer([&] { level->quit(); });
        quit->start(120ms, EventLoop::TimerKind::SingleShot);
        const int before = calls;
        level->run();
        nestedCalls = calls - before;
    });
    timer->start(20ms, EventLoop::TimerKind::Repeating);
    REQUIRE(waitFor([&] { return calls >= 2; }));
    REQUIRE(nestedCalls == 0);
}

TEST_CASE("nested levels deliver sockets and timers, and quit from any callback") {
    Connection c;
    std::string received;
    const auto watch = eventLoop().watchSocket(c.near, EventLoop::SocketRole::Connection,
                                               [&](Readiness r) {
                                                   if (r == Readiness::Readable) received += drain(c.near);
                                               });
    const auto level = eventLoop().makeLevel();
    const auto send = eventLoop().makeTimer([&] { REQUIRE(sendAll(c.far, "abc")); });
    send->start(10ms, EventLoop::TimerKind::SingleShot);
    const auto check = eventLoop().makeTimer([&] {
        if (received == "abc") level->quit();
    });
    check->start(5ms, EventLoop::TimerKind::Repeating);
    const auto watchdog = eventLoop().makeTimer([&] { level->quit(); });
    watchdog->start(kWatchdog, EventLoop::TimerKind::SingleShot);
    level->run();
    REQUIRE(received == "abc");

    const auto early = eventLoop().makeLevel();
    early->quit();
    early->run();  // returns at once
}

TEST_CASE("runUntil waits for its condition or its limit") {
    const auto begun = Clock::now();
    REQUIRE(!eventLoop().runUntil([] { return false; }, 100ms));
    REQUIRE(Clock::now() - begun >= 100ms);
    // A condition that another thread fulfils is seen although the loop has nothing to do.
    std::atomic<bool> done = false;
    std::thread other([&] {
        std::this_thread::sleep_for(30ms);
        done = true;
    });
    REQUIRE(eventLoop().runUntil([&] { return done.load(); }, kWatchdog));
    other.join();
}

TEST_CASE("Readable: bytes wait, and again while some are left") {
    Connection c;
    std::string received;
    int readables = 0;
    bool takeAll = false;
    const auto watch = eventLoop().watchSocket(
        c.near, EventLoop::SocketRole::Connection, [&](Readiness r) {
            if (r != Readiness::Readable) return;
            ++readables;
            // One small read per notification at first, as Windows' intended pattern is.
            char buffer[1000];
            const socket::IoResult got = socket::receive(c.near, buffer, takeAll ? sizeof buffer : 10);
            if (got.status == socket::IoResult::Done) received.append(buffer, got.count);
        });
    REQUIRE(sendAll(c.far, std::string(100, 'r')));
    REQUIRE(waitFor([&] { return received.size() == 100; }));
    REQUIRE(readables >= 10);
    takeAll = true;
    REQUIRE(sendAll(c.far, "more"));
    REQUIRE(waitFor([&] { return received.size() == 104; }));
}

TEST_CASE("the peer's end is told: by Closed, or by the read after a Readable") {
    Connection c;
    std::string received;
    bool ended = false;
    int closed = 0;
    const auto watch = eventLoop().watchSocket(c.near, EventLoop::SocketRole::Connection,
                                               [&](Readiness r) {
                                                   if (r == Readiness::Closed) ++closed;
                                                   if (r == Readiness::Readable || r == Readiness::Closed) {
                                                       received += drain(c.near, &ended);
                                                   }
                                               });
    REQUIRE(sendAll(c.far, "last words"));
    socket::closeHandle(c.far);
    c.far = socket::kNoHandle;
    REQUIRE(waitFor([&] { return ended || closed > 0; }));
    // The bytes sent before the end are never lost to it.
    if (!ended) received += drain(c.near, &ended);
    REQUIRE(received == "last words");
    spin(50ms);
    REQUIRE(closed <= 1);
}

TEST_CASE("setReading stops and resumes Readable") {
    Connection c;
    int readables = 0;
    std::unique_ptr<EventLoop::SocketWatch> watch = eventLoop().watchSocket(
        c.near, EventLoop::SocketRole::Connection, [&](Readiness r) {
            if (r == Readiness::Readable) ++readables;
        });
    watch->setReading(false);
    REQUIRE(sendAll(c.far, "held"));
    spin(100ms);
    REQUIRE(readables == 0);
    watch->setReading(true);
    REQUIRE(waitFor([&] { return readables > 0; }));
    REQUIRE(drain(c.near) == "held");
}

TEST_CASE("Writable comes once after a send that would block, when there is room") {
    Connection c;
    int writables = 0;
    bool asked = false;
    std::unique_ptr<EventLoop::SocketWatch> watch = eventLoop().watchSocket(
        c.near, EventLoop::SocketRole::Connection, [&](Readiness r) {
            if (r == Readiness::Writable && asked) ++writables;
        });
    spin(20ms);  // a Writable that was not asked for (after connect) is not counted
    // Fill the socket until a send would block, then ask.
    const std::string piece(65536, 'w');
    std::size_t queued = 0;
    for (;;) {
        const socket::IoResult r = socket::sendSome(c.near, piece.data(), piece.size());
        REQUIRE(r.status != socket::IoResult::Failed);
        if (r.status == socket::IoResult::WouldBlock) break;
        queued += r.count;
    }
    asked = true;
    watch->awaitWritable();
    spin(50ms);
    REQUIRE(writables == 0);  // no room yet: the peer reads nothing
    std::size_t drained = 0;
    REQUIRE(waitFor([&] {
        drained += drain(c.far).size();
        return writables > 0;
    }));
    spin(50ms);
    REQUIRE(writables == 1);
    REQUIRE(drained <= queued);
}

TEST_CASE("Acceptable while connections wait, again after an accept") {
    const socket::Handle listener = socket::listenOn(0);
    REQUIRE(listener != socket::kNoHandle);
    const std::uint16_t port = Connection::portOf(listener);
    std::vector<socket::Handle> accepted;
    const auto watch = eventLoop().watchSocket(listener, EventLoop::SocketRole::Listening,
                                               [&](Readiness r) {
                                                   if (r != Readiness::Acceptable) return;
                                                   bool wouldBlock = false;
                                                   // One accept per notification.
                                                   const socket::Handle h = socket::acceptOne(listener, &wouldBlock);
                                                   if (h != socket::kNoHandle) accepted.push_back(h);
                                               });
    std::vector<socket::Handle> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(socket::connectTo({0x7F000001, port}, 5s));
    REQUIRE(waitFor([&] { return accepted.size() == 3; }));
    for (socket::Handle h : accepted) socket::closeHandle(h);
    for (socket::Handle h : clients) socket::closeHandle(h);
    socket::closeHandle(listener);
}

TEST_CASE("a watch may end another's, and an ended one gets nothing, also under a reused handle") {
    // Two connections ready in the same turn: whichever is told first ends the other's watch and
    // socket, and makes a new socket (which may well get the old one's handle value) with a watch
    // of its own. Nothing meant for the old socket may reach either.
    struct Side {
        Connection c;
        std::unique_ptr<EventLoop::SocketWatch> watch;
        int calls = 0;
        bool ended = false;
        int callsAfterEnd = 0;
    };
    Side sides[2];
    std::unique_ptr<EventLoop::SocketWatch> fresh;
    int freshCalls = 0;
    for (int i = 0; i < 2; ++i) {
        sides[i].watch = eventLoop().watchSocket(
            sides[i].c.near, EventLoop::SocketRole::Connection, [&, i](Readiness r) {
                if (r == Readiness::Writable) return;
                Side& me = sides[i];
                if (me.ended) {
                    ++me.callsAfterEnd;
                    return;
                }
                ++me.calls;
                drain(me.c.near);
                Side& other = sides[1 - i];
                if (other.ended) return;
                other.ended = true;
                other.watch.reset();
                socket::closeHandle(other.c.near);
                other.c.near = socket::connectTo({0x7F000001, Connection::portOf(other.c.listener)}, 5s);
                fresh = eventLoop().watchSocket(other.c.near, EventLoop::SocketRole::Connection,
                                                [&](Readiness r2) { freshCalls += r2 == Readiness::Readable; });
            });
    }
    REQUIRE(sendAll(sides[0].c.far, "first"));
    REQUIRE(sendAll(sides[1].c.far, "second"));
    std::this_thread::sleep_for(20ms);  // both are ready before the loop looks
    REQUIRE(waitFor([&] { return sides[0].calls + sides[1].calls > 0; }));
    spin(100ms);
    REQUIRE(sides[0].callsAfterEnd + sides[1].callsAfterEnd == 0);
    REQUIRE(sides[0].ended != sides[1].ended);
    REQUIRE(freshCalls == 0);  // nothing was sent to the new socket
}

TEST_CASE("a watch may end itself from its own callback") {
    Connection c;
    int calls = 0;
    std::unique_ptr<EventLoop::SocketWatch> watch;
    watch = eventLoop().watchSocket(c.near, EventLoop::SocketRole::Connection, [&](Readiness r) {
        if (r != Readiness::Readable) return;
        ++calls;
        watch.reset();
    });
    REQUIRE(sendAll(c.far, "once"));
    REQUIRE(waitFor([&] { return !watch; }));
    spin(60ms);
    REQUIRE(calls == 1);
}
