#include "net/TcpListener.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/EventLoop.h"
#include "core/Log.h"
#include "net/ConnectionBin.h"
#include "net/Socket.h"
#include "net/StreamConnection.h"
#include "net/TurnBudget.h"

namespace exam {
namespace {

Text clientIdentity(socket::Endpoint peer) {
    const std::uint32_t a = peer.address;
    return Text(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF) + ":" +
                std::to_string(peer.port));
}

struct Accepted {
    std::unique_ptr<StreamConnection> connection;
    Text identity;
    std::uint64_t serial;  // names the entry to its own notifications
};

}  // namespace

struct TcpListener::Impl {
    ConnectionBin bin;  // first, so that it outlives the connections below
    Handler handlers[3];
    std::int32_t port = kDefaultPort;
    socket::Handle listening = socket::kNoHandle;
    std::unique_ptr<EventLoop::SocketWatch> acceptWatch;
    std::unique_ptr<EventLoop::Timer> acceptRetry;  // wakes accepting again after it had to pause
    std::unique_ptr<EventLoop::Timer> listenRetry;  // tries the port again while it cannot be listened on
    int listenAttempts = 0;               // failed attempts on the current port
    std::uint64_t listenings = 0;  // counts listening sockets, so a handler's port change is noticed
    AddressFilter allowedPeers;
    std::vector<Accepted> accepted;  // in order of acceptance
    std::uint64_t serials = 0;
    std::uint64_t acceptTurn = 0;  // the TurnBudget's turn that acceptsInTurn counts
    int acceptsInTurn = 0;
    bool resumePosted = false;     // accepting goes on in a later turn by itself
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // for that task
    Text current;
    Bytes received;

    ~Impl() {
        for (Accepted& entry : accepted) entry.connection->close("closed with its window");
        stopListening();
    }

    void listen();
    bool tryListening();
    void stopListening();
    void onAcceptable();
    void pauseAccepting();
    void resumeNextTurn();
    void refuse(socket::Handle handle, socket::Endpoint peer);
    void onReadable(std::uint64_t serial);
    bool raise(Event event, const Text& client, Bytes bytes,
               const ConnectionBin::Activation& activation);

    // The connection named `client`, ready for a send; nullptr for an empty or unknown client,
    // or one that does not become writable within waitSeconds (not waited for when `nothing`
    // is to be sent).
    StreamConnection* writable(const Text& client, bool nothing,
                               std::optional<std::int32_t> waitSeconds) {
        if (client.empty()) return nullptr;
        const auto entry =
            std::find_if(accepted.begin(), accepted.end(),
                         [&client](const Accepted& held) { return held.identity == client; });
        if (entry == accepted.end()) return nullptr;
        if (!nothing && waitSeconds && *waitSeconds >= 0 &&
            !entry->connection->waitWritable(std::chrono::seconds(*waitSeconds))) {
            return nullptr;
        }
        return entry->connection.get();
    }

    std::vector<Accepted>::iterator find(std::uint64_t serial) {
        return std::find_if(accepted.begin(), accepted.end(),
                            [serial](const Accepted& entry) { return entry.serial == serial; });
    }
};

void TcpListener::Impl::stopListening() {
    // The watch ends before the socket does (and may be the one delivering right now).
    acceptWatch.reset();
    socket::closeHandle(listening);
    listening = socket::kNoHandle;
}

void TcpListener::Impl::listen() {
    stopListening();
    ++listenings;
    listenAttempts = 0;
    if (listenRetry) listenRetry->stop();
    if (!socket::networkReady() || port > 65535) {
        logf("net", "port %d cannot be listened on: %s", static_cast<int>(port),
             port > 65535 ? "no such port" : "the network is not ready");
        return;
    }
    if (tryListening()) return;
    // Another program may hold the port only for a while (an earlier client still ending, a
    // tool started by mistake): the invigilator can collect as soon as it is free again.
    if (!listenRetry) {
        listenRetry = eventLoop().makeTimer([this] {
            if (tryListening()) listenRetry->stop();
        });
    }
    listenRetry->start(TcpListener::kListenRetry, EventLoop::TimerKind::Repeating);
}

bool TcpListener::Impl::tryListening() {
    int error = 0;
    listening = socket::listenOn(static_cast<std::uint16_t>(port), &error);
    if (listening == socket::kNoHandle) {
        ++listenAttempts;
        // The first failure at once, then about once a minute, so that a long exam with a taken
        // port does not fill the log.
        if (listenAttempts % 30 == 1) {
            logf("net", "port %d cannot be listened on: %s; trying again every %lld s (attempt %d)",
                 static_cast<int>(port), socket::errorText(error).c_str(),
                 static_cast<long long>(TcpListener::kListenRetry.count() / 1000), listenAttempts);
        }
        return false;
    }
    if (listenAttempts > 0) {
        logf("net", "listening on port %d, after %d failed attempts", static_cast<int>(port),
             listenAttempts);
    } else {
        logf("net", "listening on port %d", static_cast<int>(port));
    }
    listenAttempts = 0;
    acceptWatch = eventLoop().watchSocket(listening, EventLoop::SocketRole::Listening,
                                          [this](EventLoop::Readiness) { onAcceptable(); });
    return true;
}

bool TcpListener::Impl::raise(Event event, const Text& client, Bytes bytes,
                              const ConnectionBin::Activation& activation) {
    // Restored afterwards: a handler that runs a nested event loop may see events of its own.
    Text outerClient = std::exchange(current, client);
    Bytes outerBytes = std::exchange(received, std::move(bytes));
    if (!ConnectionBin::raise(handlers[event], activation)) return false;
    current = std::move(outerClient);
    received = std::move(outerBytes);
    return true;
}

void TcpListener::Impl::onAcceptable() {
    ConnectionBin::Activation activation(bin);
    const std::uint64_t listeningNow = listenings;
    // One notification may stand for several pending connections, and one turn of the loop may
    // bring several notifications (Windows sends another after each accept while connections
    // wait). A burst larger than a turn's worth (64 connections, or the turn's time in the
    // TurnBudget, which their handlers' work shares with every other listener and with the
    // writing of queued bytes) is left for a later turn, so that neither a flood of refused
    // connections nor a room of collectors served at once holds up the window's timers. The
    // first connection of a turn is always taken.
    constexpr int kAcceptsPerTurn = 64;
    TurnBudget& budget = TurnBudget::instance();
    if (acceptTurn != budget.turn()) {
        acceptTurn = budget.turn();
        acceptsInTurn = 0;
    }
    const TurnBudget::Work work;
    for (;;) {
        if (acceptsInTurn >= kAcceptsPerTurn || (acceptsInTurn > 0 && !work.timeLeft())) {
            resumeNextTurn();
            return;
        }
        if (listenings != listeningNow || listening == socket::kNoHandle) return;
        bool wouldBlock = false;
        const socket::Handle handle = socket::acceptOne(listening, &wouldBlock);
        if (handle == socket::kNoHandle) {
            if (!wouldBlock) pauseAccepting();
            return;
        }
        ++acceptsInTurn;
        const auto peer = socket::peerEndpoint(handle);
        if (!peer) {
            socket::closeHandle(handle);
            continue;
        }
        if (!allowedPeers.allows(peer->address)) {
            refuse(handle, *peer);
            continue;
        }
        const Text identity = clientIdentity(*peer);
        logf("net", "%s connected to port %d", identity.c_str(), static_cast<int>(port));
        const std::uint64_t serial = ++serials;
        // Armed before ClientEntered, so its handler can send at once; reading starts only
        // when control is back at the event loop, after the event.
        auto connection = std::make_unique<StreamConnection>(handle, identity.bytes());
        connection->onReadable([this, serial] { onReadable(serial); });
        accepted.push_back({std::move(connection), identity, serial});
        if (!raise(ClientEntered, identity, {}, activation)) return;
    }
}

void TcpListener::Impl::refuse(socket::Handle handle, socket::Endpoint peer) {
    logf("net", "connection from %s to port %d refused (%s)", clientIdentity(peer).c_str(),
         static_cast<int>(port),
         allowedPeers.kind() == AddressFilter::Kind::NoOne ? "the allow list is unreadable"
                                                           : "not on the allow list");
    socket::closeHandle(handle);
}

void TcpListener::Impl::resumeNextTurn() {
    // Windows notifies again only after an accept, so connections left waiting would wait for
    // the next one to arrive: the listener goes on by itself. A task posted from a task runs in
    // a later turn, after the notifications and timers that are due by then, when the turn's
    // count has started afresh. Where the system notifies while connections wait, the
    // notification may come first and the task finds nothing left (or the new turn spent).
    if (resumePosted) return;
    resumePosted = true;
    const std::weak_ptr<bool> life = alive;
    eventLoop().post([this, life] {
        if (life.expired()) return;
        eventLoop().post([this, life] {
            if (life.expired()) return;
            resumePosted = false;
            if (acceptWatch && !(acceptRetry && acceptRetry->active())) onAcceptable();
        });
    });
}

void TcpListener::Impl::pauseAccepting() {
    // The accept failed with the connection still pending (typically no descriptor left), so
    // the notification would come again at once, for ever: try again a little later instead.
    constexpr std::chrono::milliseconds kRetry{100};
    if (!acceptRetry) {
        acceptRetry = eventLoop().makeTimer([this] {
            if (acceptWatch) acceptWatch->setReading(true);
        });
    }
    acceptWatch->setReading(false);
    acceptRetry->start(kRetry, EventLoop::TimerKind::SingleShot);
}

void TcpListener::Impl::onReadable(std::uint64_t serial) {
    ConnectionBin::Activation activation(bin);
    auto entry = find(serial);
    if (entry == accepted.end()) return;
    StreamConnection::Arrival arrival = entry->connection->read();
    if (!arrival.bytes.empty()) {
        const Text identity = entry->identity;
        if (!raise(DataArrival, identity, std::move(arrival.bytes), activation)) return;
    }
    if (!arrival.ended) return;

    entry = find(serial);
    if (entry == accepted.end()) return;
    Accepted leaving = std::move(*entry);
    accepted.erase(entry);
    logf("net", "%s left port %d; %llu bytes sent to it, %llu more queued",
         leaving.identity.c_str(), static_cast<int>(port),
         static_cast<unsigned long long>(leaving.connection->sentBytes()),
         static_cast<unsigned long long>(leaving.connection->queuedBytes()));
    if (!raise(ClientLeft, leaving.identity, {}, activation)) {
        leaving.connection->close("closed with its window");
        return;
    }
    // A peer that only shut down its sending side still gets what was queued for it.
    bin.release(std::move(leaving.connection));
}

TcpListener::TcpListener(std::int32_t port) : impl_(std::make_unique<Impl>()) {
    impl_->port = port < 1 ? 1 : port;
    impl_->listen();
}

TcpListener::~TcpListener() = default;

void TcpListener::bind(Event event, Handler handler) {
    impl_->handlers[event] = std::move(handler);
}

std::int32_t TcpListener::port() const { return impl_->port; }

void TcpListener::setPort(std::int32_t port) {
    if (port < 1) port = 1;
    if (port == impl_->port) return;
    impl_->port = port;
    impl_->listen();
}

void TcpListener::setAllowedPeers(AddressFilter filter) {
    impl_->allowedPeers = std::move(filter);
}

Text TcpListener::currentClient() const { return impl_->current; }
Bytes TcpListener::receivedData() const { return impl_->received; }

bool TcpListener::sendToClient(const Text& client, std::string_view bytes,
                               std::optional<std::int32_t> waitSeconds) {
    StreamConnection* connection = impl_->writable(client, bytes.empty(), waitSeconds);
    return connection == nullptr ? false : bytes.empty() || connection->send(bytes);
}

bool TcpListener::sendToClient(const Text& client, SharedBytes bytes,
                               std::optional<std::int32_t> waitSeconds) {
    const bool empty = !bytes || bytes->empty();
    StreamConnection* connection = impl_->writable(client, empty, waitSeconds);
    return connection == nullptr ? false : empty || connection->send(std::move(bytes));
}

}  // namespace exam
