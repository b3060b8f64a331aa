// Windows Sockets behind Socket.h (SocketWin32.cpp), on loopback with ports the system picks:
// connect with its time limit, the exclusive listener, accept, readable counts, sends and
// receives with their would-block and end-of-stream reports, error texts.
#include <doctest.h>

#include <winsock2.h>

#include <chrono>
#include <string>

#include "net/Socket.h"

namespace sock = exam::socket;
using std::chrono::milliseconds;

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

std::uint16_t localPort(sock::Handle handle) {
    sockaddr_in address{};
    int size = sizeof address;
    getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// A connected pair: the client's end and the listener's accepted end.
struct Pair {
    sock::Handle listener = sock::kNoHandle;
    sock::Handle client = sock::kNoHandle;
    sock::Handle server = sock::kNoHandle;
    std::uint16_t port = 0;
    Pair() {
        listener = sock::listenOn(0);
        REQUIRE(listener != sock::kNoHandle);
        port = localPort(listener);
        client = sock::connectTo({kLoopback, port}, milliseconds(2000));
        REQUIRE(client != sock::kNoHandle);
        bool wouldBlock = false;
        for (int i = 0; i < 100 && server == sock::kNoHandle; ++i) {
            server = sock::acceptOne(listener, &wouldBlock);
            if (server == sock::kNoHandle) Sleep(10);
        }
        REQUIRE(server != sock::kNoHandle);
    }
    ~Pair() {
        sock::closeHandle(client);
        sock::closeHandle(server);
        sock::closeHandle(listener);
    }
};

// Receives until `count` bytes came or two seconds passed.
std::string receiveAll(sock::Handle handle, std::size_t count) {
    std::string bytes;
    char buffer[65536];
    for (int i = 0; i < 200 && bytes.size() < count; ++i) {
        const sock::IoResult r = sock::receive(handle, buffer, sizeof buffer);
        if (r.status == sock::IoResult::Done) {
            bytes.append(buffer, r.count);
        } else if (r.status == sock::IoResult::WouldBlock) {
            Sleep(10);
        } else {
            break;
        }
    }
    return bytes;
}

}  // namespace

TEST_CASE("the socket layer starts") {
    CHECK(sock::networkReady());
    CHECK(sock::resolveIpv4("127.0.0.1") == kLoopback);
    CHECK(sock::resolveIpv4("10.0.8.5") == 0x0A000805u);
    CHECK(sock::resolveIpv4("localhost") == kLoopback);
    CHECK_FALSE(sock::resolveIpv4("no-such-host.invalid").has_value());
}

TEST_CASE("a connection carries bytes both ways, non-blocking") {
    Pair pair;
    const auto peer = sock::peerEndpoint(pair.server);
    REQUIRE(peer);
    CHECK(peer->address == kLoopback);
    CHECK(sock::peerEndpoint(pair.client)->port == pair.port);

    char buffer[16];
    CHECK(sock::receive(pair.server, buffer, sizeof buffer).status == sock::IoResult::WouldBlock);
    CHECK(sock::readableCount(pair.server) == 0u);
    const sock::IoResult sent = sock::sendSome(pair.client, "ab", 2);
    CHECK(sent.status == sock::IoResult::Done);
    CHECK(sent.count == 2);
    for (int i = 0; i < 100 && sock::readableCount(pair.server) != 2u; ++i) Sleep(10);
    CHECK(sock::readableCount(pair.server) == 2u);
    CHECK(receiveAll(pair.server, 2) == "ab");

    // A peer that does not read fills the buffers: the send says so instead of blocking. Then
    // the rest goes out in pieces as the peer reads.
    const std::string big(64 << 20, 'x');
    std::size_t offset = 0;
    bool wouldBlock = false;
    while (offset < big.size() && !wouldBlock) {
        const sock::IoResult r = sock::sendSome(pair.client, big.data() + offset, big.size() - offset);
        REQUIRE(r.status != sock::IoResult::Failed);
        if (r.status == sock::IoResult::Done) offset += r.count;
        wouldBlock = r.status == sock::IoResult::WouldBlock;
    }
    CHECK(wouldBlock);
    CHECK(offset < big.size());
    std::string received;
    for (int i = 0; i < 20000 && received.size() < big.size(); ++i) {
        if (offset < big.size()) {
            const sock::IoResult r = sock::sendSome(pair.client, big.data() + offset, big.size() - offset);
            REQUIRE(r.status != sock::IoResult::Failed);
            if (r.status == sock::IoResult::Done) offset += r.count;
        }
        received += receiveAll(pair.server, 1);
    }
    CHECK(received.size() == big.size());
    CHECK(received == big);
    CHECK(sock::waitWritable(pair.client, milliseconds(1000)));

    // The peer's close: end of stream, then sends fail with the system's reason.
    sock::closeHandle(pair.server);
    pair.server = sock::kNoHandle;
    sock::IoResult end;
    for (int i = 0; i < 100; ++i) {
        end = sock::receive(pair.client, buffer, sizeof buffer);
        if (end.status != sock::IoResult::WouldBlock) break;
        Sleep(10);
    }
    CHECK(end.status == sock::IoResult::EndOfStream);
    sock::IoResult failed;
    for (int i = 0; i < 100; ++i) {
        failed = sock::sendSome(pair.client, "x", 1);
        if (failed.status == sock::IoResult::Failed) break;
        Sleep(10);
    }
    CHECK(failed.status == sock::IoResult::Failed);
    CHECK(sock::errorText(failed.error).find("(error 100") != std::string::npos);
}

TEST_CASE("connect: refused at once, or given up after its limit") {
    const sock::Handle listener = sock::listenOn(0);
    REQUIRE(listener != sock::kNoHandle);
    const std::uint16_t port = localPort(listener);
    sock::closeHandle(listener);
    int error = 0;
    const auto started = std::chrono::steady_clock::now();
    CHECK(sock::connectTo({kLoopback, port}, milliseconds(3000), &error) == sock::kNoHandle);
    CHECK(error == WSAECONNREFUSED);
    CHECK(sock::errorText(error).find("(error 10061)") != std::string::npos);
    // Windows retries a refused connect for about a second before it reports it; the limit
    // still holds.
    CHECK(std::chrono::steady_clock::now() - started < milliseconds(3500));

    // An address that never answers (TEST-NET-1, RFC 5737): the limit ends the wait. A machine
    // without a route there may refuse at once instead.
    const auto before = std::chrono::steady_clock::now();
    error = 0;
    CHECK(sock::connectTo({0xC0000201, 9}, milliseconds(300), &error) == sock::kNoHandle);
    CHECK(std::chrono::steady_clock::now() - before < milliseconds(1500));
    CHECK(error != 0);
}

TEST_CASE("a listener has its port to itself") {
    const sock::Handle listener = sock::listenOn(0);
    REQUIRE(listener != sock::kNoHandle);
    const std::uint16_t port = localPort(listener);
    int error = 0;
    CHECK(sock::listenOn(port, &error) == sock::kNoHandle);
    CHECK((error == WSAEADDRINUSE || error == WSAEACCES));

    // Not even a socket that asks for address reuse may bind it.
    SOCKET intruder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL reuse = TRUE;
    setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    CHECK(bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0);
    closesocket(intruder);
    sock::closeHandle(listener);
}

// The client started again at once after an exam must listen again although the connections
// of the old listener linger in TIME_WAIT.
TEST_CASE("a port whose old connections linger in TIME_WAIT can be listened on again") {
    std::uint16_t port = 0;
    {
        Pair pair;
        port = pair.port;
        CHECK(sock::sendSome(pair.client, "x", 1).status == sock::IoResult::Done);
        CHECK(receiveAll(pair.server, 1) == "x");
        // The listener's side closes first, so its end of the connection waits in TIME_WAIT.
        sock::closeHandle(pair.server);
        pair.server = sock::kNoHandle;
        char buffer[4];
        for (int i = 0; i < 100; ++i) {
            if (sock::receive(pair.client, buffer, sizeof buffer).status == sock::IoResult::EndOfStream) break;
            Sleep(10);
        }
    }
    int error = 0;
    const sock::Handle again = sock::listenOn(port, &error);
    CAPTURE(error);
    CHECK(again != sock::kNoHandle);
    sock::closeHandle(again);
}

TEST_CASE("accept with nothing pending") {
    const sock::Handle listener = sock::listenOn(0);
    REQUIRE(listener != sock::kNoHandle);
    bool wouldBlock = false;
    CHECK(sock::acceptOne(listener, &wouldBlock) == sock::kNoHandle);
    CHECK(wouldBlock);
    sock::closeHandle(listener);
}
