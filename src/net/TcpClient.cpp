#include "net/TcpClient.h"

#include <string>
#include <utility>

#include "core/Log.h"
#include "net/ConnectionBin.h"
#include "net/Socket.h"
#include "net/StreamConnection.h"

namespace exam {

struct TcpClient::Impl {
    ConnectionBin bin;  // first, so that it outlives the connection below
    Handler handlers[2];
    std::unique_ptr<StreamConnection> connection;
    std::uint64_t generation = 0;  // counts connections, so a handler's reconnect is noticed
    bool connected = false;
    Bytes received;

    ~Impl() {
        if (connection) connection->close("closed with its window");
    }

    void letGo() {
        bin.release(std::move(connection));
        connected = false;
    }

    void onReadable(std::uint64_t of);
};

void TcpClient::Impl::onReadable(std::uint64_t of) {
    ConnectionBin::Activation activation(bin);
    if (!connection || generation != of) return;
    StreamConnection::Arrival arrival = connection->read();
    if (!arrival.bytes.empty()) {
        // A handler that runs a nested event loop may see a further arrival of its own.
        Bytes outer = std::exchange(received, std::move(arrival.bytes));
        if (!ConnectionBin::raise(handlers[DataArrival], activation)) return;
        received = std::move(outer);
    }
    // Only for the connection that ended: a DataArrival handler may have replaced it.
    if (arrival.ended && connection && generation == of) {
        ConnectionBin::raise(handlers[ConnectionClosed], activation);
    }
}

TcpClient::TcpClient() : impl_(std::make_unique<Impl>()) {}
TcpClient::~TcpClient() = default;

void TcpClient::bind(Event event, Handler handler) { impl_->handlers[event] = std::move(handler); }

bool TcpClient::connect(const Text& host, std::int32_t port) {
    return connect(host, port, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   kConnectTimeLimit));
}

bool TcpClient::connect(const Text& host, std::int32_t port, std::chrono::milliseconds limit) {
    Impl& d = *impl_;
    d.letGo();
    if (port < 1) port = 1;
    const std::string peer = logText(host) + ":" + std::to_string(port);
    if (!socket::networkReady()) {
        logf("net", "connect to %s not tried: the network is not ready", peer.c_str());
        return false;
    }
    if (host.empty()) {
        logf("net", "connect to port %d not tried: no host to connect to", static_cast<int>(port));
        return false;
    }
    if (port > 65535) {
        logf("net", "connect to %s not tried: no such port", peer.c_str());
        return false;
    }
    const auto address = socket::resolveIpv4(host.c_str());
    if (!address) {
        logf("net", "connect to %s failed: the host name cannot be resolved", peer.c_str());
        return false;
    }
    const auto begun = std::chrono::steady_clock::now();
    int error = 0;
    const socket::Handle handle =
        socket::connectTo({*address, static_cast<std::uint16_t>(port)}, limit, &error);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (handle == socket::kNoHandle) {
        logf("net", "connect to %s failed after %.3f s: %s", peer.c_str(), seconds,
             socket::errorText(error).c_str());
        return false;
    }
    logf("net", "connected to %s in %.3f s", peer.c_str(), seconds);

    d.connection = std::make_unique<StreamConnection>(handle, host.bytes() + ":" + std::to_string(port));
    const std::uint64_t generation = ++d.generation;
    d.connection->onReadable([&d, generation] { d.onReadable(generation); });
    d.connected = true;
    return true;
}

void TcpClient::disconnect() { impl_->letGo(); }

bool TcpClient::send(std::string_view bytes) {
    Impl& d = *impl_;
    if (!d.connection || !d.connected) return false;
    return d.connection->send(bytes);
}

Bytes TcpClient::receivedData() const { return impl_->received; }
bool TcpClient::connected() const { return impl_->connected; }

}  // namespace exam
