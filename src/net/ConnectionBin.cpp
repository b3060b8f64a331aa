#include "net/ConnectionBin.h"

#include <algorithm>

#include "net/StreamConnection.h"

namespace exam {

struct ConnectionBin::State {
    bool gone = false;  // the control has been destroyed
};

ConnectionBin::ConnectionBin() : state_(std::make_shared<State>()) {}

ConnectionBin::~ConnectionBin() {
    state_->gone = true;
    for (auto& connection : draining_) connection->close("closed with its window");
    draining_.clear();
}

ConnectionBin::Activation::Activation(ConnectionBin& bin) : state_(bin.state_) {}

bool ConnectionBin::Activation::ownerGone() const { return state_->gone; }

bool ConnectionBin::raise(const Handler& handler, const Activation& activation) {
    if (handler) {
        const Handler copy = handler;
        copy();
    }
    return !activation.ownerGone();
}

void ConnectionBin::release(std::unique_ptr<StreamConnection> connection) {
    if (!connection) return;
    if (connection->queuedBytes() == 0) {
        connection->close("");
        return;
    }
    connection->stopReading();
    StreamConnection* raw = connection.get();
    raw->onReadable(nullptr);
    raw->onQueueIdle([this, raw] { closeDrained(raw); });
    draining_.push_back(std::move(connection));
}

void ConnectionBin::closeDrained(StreamConnection* connection) {
    const auto found =
        std::find_if(draining_.begin(), draining_.end(),
                     [connection](const auto& held) { return held.get() == connection; });
    if (found == draining_.end()) return;
    std::unique_ptr<StreamConnection> done = std::move(*found);
    draining_.erase(found);
    done->close("");
}

}  // namespace exam
