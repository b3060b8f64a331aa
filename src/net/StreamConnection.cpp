#include "net/StreamConnection.h"

#include <algorithm>

#include "core/Log.h"
#include "net/TurnBudget.h"

namespace exam {

StreamConnection::StreamConnection(socket::Handle handle, std::string peer)
    : handle_(handle), peer_(std::move(peer)) {
    watch_ = eventLoop().watchSocket(handle, EventLoop::SocketRole::Connection,
                                     [this](EventLoop::Readiness readiness) { onReadiness(readiness); });
}

StreamConnection::~StreamConnection() { close("connection destroyed"); }

void StreamConnection::onReadiness(EventLoop::Readiness readiness) {
    if (readiness == EventLoop::Readiness::Writable) {
        onWritable();
        return;
    }
    if (readiness == EventLoop::Readiness::Closed) peerClosed_ = true;
    // The handler is copied before it runs: it may end this connection.
    const auto handler = readable_;
    if (handler) handler();
}

StreamConnection::Arrival StreamConnection::read() {
    Arrival arrival;
    if (handle_ == socket::kNoHandle) return arrival;
    const auto readable = socket::readableCount(handle_);
    if (!readable) return arrival;
    Bytes& bytes = arrival.bytes;
    std::size_t piece = std::clamp<std::size_t>(*readable, 1, kArrivalLimit);
    for (;;) {
        const std::size_t before = bytes.size();
        bytes.resize(before + piece);
        const socket::IoResult got = socket::receive(handle_, bytes.data() + before, piece);
        bytes.resize(before + (got.status == socket::IoResult::Done ? got.count : 0));
        if (got.status == socket::IoResult::WouldBlock) {
            // After the loop told of the peer's end, what could be read has been read.
            if (peerClosed_) {
                arrival.ended = true;
                stopReading();
            }
            break;
        }
        if (got.status != socket::IoResult::Done) {
            // End of stream or a reset: either way nothing more will come.
            arrival.ended = true;
            stopReading();
            break;
        }
        if (bytes.size() >= kArrivalLimit) break;
        piece = std::min(kReadPiece, kArrivalLimit - bytes.size());
    }
    return arrival;
}

bool StreamConnection::send(std::string_view bytes) {
    if (handle_ == socket::kNoHandle) return false;
    std::size_t sent = 0;
    bool full = false;
    if (!sendNow(bytes, sent, full)) return false;
    if (sent < bytes.size()) queue(std::make_shared<const Bytes>(bytes.substr(sent)), 0, full);
    return true;
}

bool StreamConnection::send(SharedBytes bytes) {
    if (handle_ == socket::kNoHandle) return false;
    if (!bytes) return true;
    // The bytes take their place in the round with the connections already waiting there, so
    // that a handler that sends one large archive to a whole room of peers returns quickly to
    // the loop and every peer gets its share. Only a send in an idle turn (nothing written yet,
    // no one waiting) puts a first piece out at once, and that counts as this connection's
    // piece of the round's pass.
    TurnBudget& budget = TurnBudget::instance();
    std::size_t sent = 0;
    bool full = false;
    if (budget.idle()) {
        const std::string_view all(*bytes);
        if (!sendNow(all.substr(0, std::min(all.size(), kPiece)), sent, full)) return false;
        servedInPass_ = budget.pass();
    }
    if (sent < bytes->size()) queue(std::move(bytes), sent, full);
    return true;
}

// Sends what the system takes at once, unless bytes are already waiting (then the order needs
// these behind them and nothing is sent); `full` tells whether the socket refused more. False on
// a send error.
bool StreamConnection::sendNow(std::string_view bytes, std::size_t& sent, bool& full) {
    sent = 0;
    full = false;
    if (queued_ > 0) return true;
    bool failed = false;
    while (sent < bytes.size()) {
        const socket::IoResult result =
            socket::sendSome(handle_, bytes.data() + sent, bytes.size() - sent);
        if (result.status == socket::IoResult::Done) {
            sent += result.count;
            sentTotal_ += result.count;
            continue;
        }
        full = result.status == socket::IoResult::WouldBlock;
        failed = !full;
        break;
    }
    TurnBudget::instance().wrote(sent);
    return !failed;
}

// Queues bytes behind what waits already. A connection that had nothing queued joins the round
// at once, or, when its socket is `full`, once it becomes writable.
void StreamConnection::queue(SharedBytes bytes, std::size_t from, bool full) {
    queued_ += bytes->size() - from;
    queue_.push_back({std::move(bytes), from});
    if (writing_ != Writing::Idle) return;  // already waiting for the socket or in the round
    if (full) {
        waitForRoom();
    } else {
        writing_ = Writing::InRound;
        TurnBudget::instance().join(*this, servedInPass_);
    }
}

// Called right after a send that would have blocked, as the loop's contract asks: on Windows
// nothing else brings the Writable.
void StreamConnection::waitForRoom() {
    watch_->awaitWritable();
    writing_ = Writing::Waiting;
}

void StreamConnection::onWritable() {
    // One that was not asked for (Windows sends one after connect and accept) means nothing.
    if (writing_ != Writing::Waiting) return;
    // Nothing is written here: the connection takes its turn in the round with all the others.
    writing_ = Writing::InRound;
    TurnBudget::instance().join(*this, servedInPass_);
}

StreamConnection::Served StreamConnection::serve(std::size_t limit, std::uint64_t pass,
                                                  std::size_t& written) {
    written = 0;
    servedInPass_ = pass;
    while (!queue_.empty() && written < limit) {
        Piece& front = queue_.front();
        const std::size_t take = std::min(front.bytes->size() - front.sent, limit - written);
        const socket::IoResult result =
            socket::sendSome(handle_, front.bytes->data() + front.sent, take);
        if (result.status == socket::IoResult::WouldBlock) {
            waitForRoom();
            return Served::Waiting;
        }
        if (result.status != socket::IoResult::Done) {
            dropQueue("send failed: " + socket::errorText(result.error));
            break;
        }
        front.sent += result.count;
        queued_ -= result.count;
        sentTotal_ += result.count;
        written += result.count;
        if (front.sent == front.bytes->size()) queue_.pop_front();
    }
    if (!queue_.empty()) return Served::More;
    writing_ = Writing::Idle;
    return Served::Done;
}

void StreamConnection::queueDone() {
    // May end this connection: nothing of it is touched afterwards.
    const auto idle = queueIdle_;
    if (idle) idle();
}

void StreamConnection::leaveRound() {
    if (writing_ == Writing::InRound) TurnBudget::instance().leave(*this);
    writing_ = Writing::Idle;
}

bool StreamConnection::waitWritable(std::chrono::milliseconds limit) const {
    return handle_ != socket::kNoHandle && socket::waitWritable(handle_, limit);
}

void StreamConnection::stopReading() {
    if (watch_) watch_->setReading(false);
}

void StreamConnection::close(const char* why) {
    if (handle_ == socket::kNoHandle) return;
    if (queued_ > 0) dropQueue(why);
    leaveRound();
    // The watch ends before the socket does, so that no notification of a later socket with
    // the same handle value can reach it.
    watch_.reset();
    socket::closeHandle(handle_);
    handle_ = socket::kNoHandle;
}

void StreamConnection::dropQueue(const std::string& why) {
    logf("net", "%llu queued bytes to %s dropped (%s)", static_cast<unsigned long long>(queued_),
         peer_.c_str(), why.c_str());
    queue_.clear();
    queued_ = 0;
}

}  // namespace exam
