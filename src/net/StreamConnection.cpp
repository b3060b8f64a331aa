#include "net/StreamConnection.h"

#include <algorithm>

#include "core/Log.h"
#include "net/ConnectionBin.h"

namespace exam {

StreamConnection::StreamConnection(socket::Handle handle, std::string peer)
    : handle_(handle),
      peer_(std::move(peer)),
      readNotifier_(std::make_unique<QSocketNotifier>(handle, QSocketNotifier::Read)) {
    // The handler is copied before it runs: it may end this connection.
    QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, [this] {
        const auto handler = readable_;
        if (handler) handler();
    });
}

StreamConnection::~StreamConnection() {
    if (handle_ == socket::kNoHandle) return;
    if (queued_ > 0) dropQueue("connection destroyed");
    shutDown(readNotifier_, NotifierEnd::Delete, nullptr);
    shutDown(writeNotifier_, NotifierEnd::Delete, nullptr);
    socket::closeHandle(handle_);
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
        if (got.status == socket::IoResult::WouldBlock) break;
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
    if (!sendNow(bytes, sent)) return false;
    if (sent < bytes.size()) queue(std::make_shared<const Bytes>(bytes.substr(sent)), 0);
    return true;
}

bool StreamConnection::send(SharedBytes bytes) {
    if (handle_ == socket::kNoHandle) return false;
    if (!bytes) return true;
    // Only a first piece goes out at once: the rest waits for writability, so that a handler
    // that sends one large archive to a whole room of peers returns quickly to the loop.
    std::size_t sent = 0;
    const std::string_view all(*bytes);
    if (!sendNow(all.substr(0, std::min(all.size(), kSharedFirstPiece)), sent)) return false;
    if (sent < bytes->size()) queue(std::move(bytes), sent);
    return true;
}

// Sends what the system takes at once, unless bytes are already waiting (then the order needs
// these behind them and nothing is sent). False on a send error.
bool StreamConnection::sendNow(std::string_view bytes, std::size_t& sent) {
    sent = 0;
    if (queued_ > 0) return true;
    while (sent < bytes.size()) {
        const socket::IoResult result =
            socket::sendSome(handle_, bytes.data() + sent, bytes.size() - sent);
        if (result.status == socket::IoResult::Done) {
            sent += result.count;
            sentTotal_ += result.count;
            continue;
        }
        if (result.status == socket::IoResult::WouldBlock) break;
        return false;
    }
    return true;
}

void StreamConnection::queue(SharedBytes bytes, std::size_t from) {
    queued_ += bytes->size() - from;
    queue_.push_back({std::move(bytes), from});
    if (!writeNotifier_) {
        writeNotifier_ = std::make_unique<QSocketNotifier>(handle_, QSocketNotifier::Write);
        QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated,
                         [this] { writeQueued(); });
    }
    writeNotifier_->setEnabled(true);
}

void StreamConnection::writeQueued() {
    // At most a piece's worth per turn of the loop: the system may take megabytes at once into
    // a peer's buffers, and a room of writable peers served in one turn would hold up the timers.
    std::size_t turn = 0;
    while (!queue_.empty()) {
        if (turn >= kSharedFirstPiece) return;  // the notifier stays on for the next turn
        Piece& front = queue_.front();
        const std::size_t take =
            std::min(front.bytes->size() - front.sent, kSharedFirstPiece - turn);
        const socket::IoResult result =
            socket::sendSome(handle_, front.bytes->data() + front.sent, take);
        if (result.status == socket::IoResult::WouldBlock) return;
        if (result.status != socket::IoResult::Done) {
            dropQueue("send failed: " + socket::errorText(result.error));
            break;
        }
        front.sent += result.count;
        queued_ -= result.count;
        sentTotal_ += result.count;
        turn += result.count;
        if (front.sent == front.bytes->size()) queue_.pop_front();
    }
    writeNotifier_->setEnabled(false);
    // May end this connection: nothing of it is touched afterwards.
    const auto idle = queueIdle_;
    if (idle) idle();
}

bool StreamConnection::waitWritable(std::chrono::milliseconds limit) const {
    return handle_ != socket::kNoHandle && socket::waitWritable(handle_, limit);
}

void StreamConnection::stopReading() {
    if (readNotifier_) readNotifier_->setEnabled(false);
}

void StreamConnection::close(ConnectionBin& bin, const char* why) {
    if (handle_ == socket::kNoHandle) return;
    if (queued_ > 0) dropQueue(why);
    // Notifiers are silenced before the descriptor goes away.
    shutDown(readNotifier_, NotifierEnd::KeepInBin, &bin);
    shutDown(writeNotifier_, NotifierEnd::KeepInBin, &bin);
    socket::closeHandle(handle_);
    handle_ = socket::kNoHandle;
}

void StreamConnection::abandon() {
    if (handle_ == socket::kNoHandle) return;
    if (queued_ > 0) dropQueue("closed with its window");
    shutDown(readNotifier_, NotifierEnd::DeleteLater, nullptr);
    shutDown(writeNotifier_, NotifierEnd::DeleteLater, nullptr);
    socket::closeHandle(handle_);
    handle_ = socket::kNoHandle;
}

void StreamConnection::dropQueue(const std::string& why) {
    logf("net", "%llu queued bytes to %s dropped (%s)", static_cast<unsigned long long>(queued_),
         peer_.c_str(), why.c_str());
    queue_.clear();
    queued_ = 0;
}

void StreamConnection::shutDown(std::unique_ptr<QSocketNotifier>& notifier, NotifierEnd end,
                                ConnectionBin* bin) {
    if (!notifier) return;
    notifier->setEnabled(false);
    QObject::disconnect(notifier.get(), nullptr, nullptr, nullptr);
    switch (end) {
        case NotifierEnd::Delete:
            notifier.reset();
            break;
        case NotifierEnd::DeleteLater:
            notifier.release()->deleteLater();
            break;
        case NotifierEnd::KeepInBin:
            bin->keep(std::move(notifier));
            break;
    }
}

}  // namespace exam
