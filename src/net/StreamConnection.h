// StreamConnection: one connected TCP socket of a transport control, with its watch in the event
// loop and the bytes queued for it. It reads in bounded arrivals and writes without ever
// blocking: bytes the system does not take at once wait in the queue and go out, in order, a
// piece at a time in the round of the loop's TurnBudget; a socket that is full waits for its
// Writable, and rejoins the round with it.
//
// Owns the socket handle and its watch. Owned by a TcpClient, a TcpListener or their
// ConnectionBin; UI thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/EventLoop.h"
#include "core/Text.h"
#include "net/Socket.h"

namespace exam {

class StreamConnection {
public:
    // The first read of an arrival is sized by the readable count, later ones take this much.
    static constexpr std::size_t kReadPiece = 64 * 1024;
    // An arrival stops growing here; the rest comes with the next notification. A message that
    // has arrived whole and is no larger is delivered in one arrival.
    static constexpr std::size_t kArrivalLimit = 1024 * 1024;
    // Shared bytes beyond this much are not written at once but as the socket becomes writable,
    // and queued bytes go out at most this much at a time in the TurnBudget's round.
    static constexpr std::size_t kPiece = 256 * 1024;

    // Takes `handle` (connected, non-blocking) and watches it. `peer` names the connection in
    // log lines.
    StreamConnection(socket::Handle handle, std::string peer);
    // Closes the socket if close() was not called.
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // Called on each readable or closed notification: read() then tells which.
    void onReadable(std::function<void()> handler) { readable_ = std::move(handler); }
    // Called when the queue has been written out, or dropped because a send failed.
    void onQueueIdle(std::function<void()> handler) { queueIdle_ = std::move(handler); }

    struct Arrival {
        Bytes bytes;
        bool ended = false;  // the peer closed or reset: reading has stopped for good
    };
    // Reads what the system holds, up to kArrivalLimit bytes. At the end of the stream (found by
    // the read, or told by the loop) reading stops, so a closed peer is reported once.
    Arrival read();

    // Sends what the system takes at once and queues the rest behind anything already queued.
    // False when the system refused the bytes with an error (nothing is queued then).
    bool send(std::string_view bytes);
    // The same for bytes that several connections send: what waits is queued as a reference to
    // `bytes`, not as a copy, so one large buffer sent to many peers is held once.
    bool send(SharedBytes bytes);
    std::size_t queuedBytes() const { return queued_; }
    // Bytes the system has taken so far, for log lines.
    std::uint64_t sentBytes() const { return sentTotal_; }
    bool waitWritable(std::chrono::milliseconds limit) const;

    // For the TurnBudget's round, in its pass `pass`: writes up to `limit` queued bytes
    // (`written` says how many). More: bytes are left and the socket took all it was offered,
    // so the connection stays in the round. Waiting: the socket is full; it rejoins the round
    // when it becomes writable. Done: the queue was written out or dropped; queueDone() must
    // follow.
    enum class Served { More, Waiting, Done };
    Served serve(std::size_t limit, std::uint64_t pass, std::size_t& written);
    // Tells the owner that nothing is queued any more. May end this connection.
    void queueDone();

    // Stops read notifications (the queue keeps going).
    void stopReading();
    // Ends the watch and closes the socket. Queued bytes are dropped, with a log line naming
    // `why`. May be called from inside this connection's own notification.
    void close(const char* why);

    const std::string& peer() const { return peer_; }

private:
    void onReadiness(EventLoop::Readiness readiness);
    void onWritable();
    void waitForRoom();
    void leaveRound();
    void dropQueue(const std::string& why);

    socket::Handle handle_;
    std::string peer_;
    std::unique_ptr<EventLoop::SocketWatch> watch_;
    bool peerClosed_ = false;  // the loop told of the peer's end: the next read is the last
    std::function<void()> readable_;
    std::function<void()> queueIdle_;
    bool sendNow(std::string_view bytes, std::size_t& sent, bool& full);
    void queue(SharedBytes bytes, std::size_t from, bool full);

    struct Piece {
        SharedBytes bytes;
        std::size_t sent = 0;  // from the front of *bytes, already sent
    };
    std::deque<Piece> queue_;
    std::size_t queued_ = 0;
    std::uint64_t sentTotal_ = 0;
    // Where queued bytes stand: nothing queued, waiting for the socket to become writable, or in
    // the TurnBudget's round.
    enum class Writing { Idle, Waiting, InRound };
    Writing writing_ = Writing::Idle;
    std::uint64_t servedInPass_ = 0;  // the round's last pass that wrote to this connection
};

}  // namespace exam
