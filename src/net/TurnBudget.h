// TurnBudget: what the transport may spend in one turn of the UI thread's event loop, one budget
// for every connection and listener of the process together: at most kBytes written and about
// kTime spent accepting connections (with the handlers that raises) and writing queued bytes.
//
// Connections whose queued bytes can go out wait in one round and are served in turn, at most
// StreamConnection::kPiece at a time, by a task posted to the event loop, which runs after the
// turn's notifications and, while the round has work, once in every turn: the round goes on where
// the last turn stopped, and a connection that joins (or comes back once its socket has room)
// is served before any other is served again, so no connection waits while others are served
// twice. What the budget leaves over waits for the next turn, and a timer that falls due
// meanwhile runs in between. So
// however many peers collect at once, and however many of them never read, a turn of the loop
// holds up the window's timers by one budget's worth of transport work, not by a piece per
// connection.
//
// One per thread that runs the transport (the UI thread), made at its first use and kept until
// the process ends, since connections may be let go of during shut-down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
namespace exam {

class StreamConnection;

class TurnBudget {
public:
    static constexpr std::size_t kBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kTime{5};

    static TurnBudget& instance();

    // Bytes that may still be written in this turn.
    std::size_t bytesLeft() const { return bytes_ < kBytes ? kBytes - bytes_ : 0; }
    // Counts bytes written outside the round (a send that went out at once).
    void wrote(std::size_t bytes);

    // A stretch of transport work within a turn: its time counts against the turn's.
    class Work {
    public:
        Work();
        ~Work();
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;
        // False once this turn's time is spent, this work included.
        bool timeLeft() const;

    private:
        std::chrono::steady_clock::time_point begun_;
    };

    // Counts the turns: a new one begins when the transport work of the last one has ended.
    std::uint64_t turn() const { return turn_; }

    // Nothing written in this turn yet and no connection waiting in the round.
    bool idle() const { return bytes_ == 0 && round_.empty() && served_.empty(); }
    // The round's pass: a connection served in the current pass waits for the next one.
    std::uint64_t pass() const { return pass_; }
    // `connection` has bytes queued and its socket can take more: it joins the round, served in
    // this pass unless it was served in it already (`servedInPass`).
    void join(StreamConnection& connection, std::uint64_t servedInPass);
    // `connection` goes (closed, or its queue dropped): it leaves the round if it was in it.
    void leave(StreamConnection& connection);

private:
    TurnBudget();
    void endTurnLater();
    void serveRound();

    std::size_t bytes_ = 0;
    std::chrono::steady_clock::duration time_{};
    std::uint64_t pass_ = 1;
    std::uint64_t turn_ = 1;
    std::deque<StreamConnection*> round_;   // still to be served in this pass, in order
    std::deque<StreamConnection*> served_;  // served in this pass, in order: the next pass
    bool turnEndPosted_ = false;  // the task that ends the turn waits in the loop
    bool serving_ = false;        // that task runs
};

}  // namespace exam
