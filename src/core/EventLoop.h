// EventLoop: the one thread's event loop, as the transport, the timers and the window layer use
// it: socket readiness, timers, posted tasks, deferred destruction and nested loop levels. Each
// platform implements it once (EventLoopQt.cpp on Qt's loop, EventLoopPosix.cpp on poll(), a
// Win32 one on a message window with WSAAsyncSelect and its own timers); the program's entry
// makes one and installs it with installEventLoop, and everything above asks eventLoop().
//
// The contract is written for the weaker of the platforms, Windows' socket notifications, so
// that the code above works unchanged on each:
//
// Socket watches (one per socket; a second watch of the same socket is not allowed):
//   - Readable: bytes may wait. It may come with nothing to read (the receive then reports that
//     it would block), after the peer has closed, and more than once for the same bytes. As long
//     as bytes wait and the consumer has called receive since the last Readable, another one
//     comes. It does not by itself report the end of the stream.
//   - Closed: the peer closed (after the bytes it sent have been read, when that was graceful)
//     or reset the connection. It comes at most once; an implementation may also leave the end
//     to be found by a read (a receive that reports the end of the stream) after a Readable, so
//     the consumer treats both alike.
//   - Writable: edge-like. It comes once after awaitWritable(), and awaitWritable() may only be
//     called right after a send on the socket reported that it would block (in the same
//     callback, before control returns to the loop): on Windows no other send ever brings it.
//     A socket whose bytes are held back for another reason (the transport's fairness) must be
//     continued by a posted task, never by waiting for Writable. A Writable that comes without
//     having been asked for (Windows sends one after connect and accept) is ignored.
//   - Acceptable (listening sockets): connections wait. Like Readable it comes again while
//     connections wait and the consumer has called accept since the last one; it may come with
//     none waiting.
//   - An accepted socket has no watch of its own until one is made for it; what the system
//     reports for it before is dropped (Windows gives it the listener's selection).
//   - Destroying a watch stops its notifications at once, also from inside its own callback:
//     no notification reaches a destroyed watch, not even one the system had queued, and none
//     reaches a new watch of a socket that got the handle value of a closed one. Destroy the
//     watch before closing its socket.
//
// Timers: a SingleShot timer fires once, `interval` after start(); a Repeating one first
// `interval` after start() and then every `interval`. Expiries that fall due while the thread is
// busy (a long callback) come as one call when it is free, never made up; the next one falls
// one interval after the merged one was due, or one interval after the call when that has
// passed already. A timer's callback is not called again while it runs (in a nested loop).
// start() on an active timer restarts it; stop() and destruction, also from inside its own
// callback, mean no more calls. Interval 0: as soon as the loop has delivered what is ready.
//
// Tasks: post(task) runs `task` later on this thread, never inside post(). Tasks run in the
// order they were posted. A task posted while tasks run waits for a later turn of the loop, so
// socket notifications and timers that are due get their turn in between: a task that posts
// itself again is served once per turn and starves nothing. A task must not run a nested loop
// (open a modal window or a message box); a callback of a socket or a timer may.
//
// Loop levels: run() delivers everything (sockets, timers, tasks, input to the windows) until
// quit() is called, from a callback of any level; levels nest (a modal window runs one inside a
// handler). The outermost level is the program's message loop.
//
// The loop is not thread-safe: every call is made on the thread that runs it (the UI thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace exam {

class EventLoop {
public:
    using Callback = std::function<void()>;
    // A socket of the platform: a descriptor on POSIX systems, a SOCKET on Windows
    // (socket::Handle of the transport).
    using SocketHandle = std::intptr_t;

    enum class SocketRole { Connection, Listening };
    enum class Readiness { Readable, Writable, Closed, Acceptable };

    class SocketWatch {
    public:
        virtual ~SocketWatch() = default;
        // One Writable once the socket has room again; call it only right after a send that
        // reported that it would block.
        virtual void awaitWritable() = 0;
        // False stops Readable, Closed and Acceptable until true resumes them (a connection
        // that has seen its end, a listener that pauses accepting).
        virtual void setReading(bool reading) = 0;
    };

    enum class TimerKind { SingleShot, Repeating };

    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void start(std::chrono::milliseconds interval, TimerKind kind) = 0;
        virtual void stop() = 0;
        virtual bool active() const = 0;
    };

    class LoopLevel {
    public:
        virtual ~LoopLevel() = default;
        // Returns once quit() has been called (at once when it was called before).
        virtual void run() = 0;
        virtual void quit() = 0;
    };

    virtual ~EventLoop() = default;

    virtual std::unique_ptr<SocketWatch> watchSocket(SocketHandle socket, SocketRole role,
                                                     std::function<void(Readiness)> notify) = 0;
    virtual std::unique_ptr<Timer> makeTimer(Callback fire) = 0;
    virtual void post(Callback task) = 0;
    virtual std::unique_ptr<LoopLevel> makeLevel() = 0;

    // Runs the loop until `done` returns true (asked before the first turn and at least every
    // few milliseconds, also when nothing happens in the loop) or `limit` has passed. Returns
    // done(). For tests and benchmarks, which wait for what a peer in another thread or
    // process does; the program itself runs levels.
    virtual bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) = 0;

    // While true, the keyboard and mouse input of the program's own windows is dropped before
    // any window sees it (the input lock holds the desktop; Esc must not close the console).
    // Everything else (sockets, timers, painting, close requests) goes on.
    virtual void ignoreUserInput(bool ignore) = 0;

    // Destroys `object` in a later turn, when no callback of it can be on the stack any more.
    template <class T>
    void destroyLater(std::unique_ptr<T> object) {
        if (!object) return;
        std::shared_ptr<T> held(std::move(object));
        post([held] {});
    }
};

// Makes `loop` the loop of this thread (nullptr: none). The caller keeps it alive meanwhile.
void installEventLoop(EventLoop* loop);
// The installed loop; a program that uses one without installing it first stops with a message.
EventLoop& eventLoop();
// The installed loop, or nullptr.
EventLoop* installedEventLoop();

}  // namespace exam
