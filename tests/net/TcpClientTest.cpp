// The client connection against plain-socket peers on loopback: the exact bytes on the wire,
// arrivals, peer close, connect failures, replacing connections from inside handlers, and
// sends that outgrow the socket's buffer.
#include "TestSupport.h"

#include <memory>

#include "LogCapture.h"
#include "PlainPeer.h"
#include "clock/IntervalTimer.h"
#include "net/StreamConnection.h"
#include "net/TcpClient.h"

using exam::Bytes;
using exam::TcpClient;
using exam::Text;
using namespace exam::test;

namespace {

constexpr int kWaitMs = peer::kWatchdogMs;

// Everything a client raised, in order.
struct Recorder {
    std::vector<std::string> events;  // "data:<bytes>" or "closed"
    std::vector<std::size_t> sizes;
    std::string bytes;
    int closed = 0;

    void attach(TcpClient& client) {
        client.bind(TcpClient::DataArrival, [this, &client] {
            const Bytes data = client.receivedData();
            events.push_back("data:" + data);
            sizes.push_back(data.size());
            bytes += data;
        });
        client.bind(TcpClient::ConnectionClosed, [this] {
            events.push_back("closed");
            ++closed;
        });
    }
};

// A loopback listener with the client connected to it and the accepted end in hand.
struct Pair {
    peer::Fd listener = peer::listenOn("127.0.0.1");
    TcpClient client;
    peer::Fd far;

    bool connect() {
        if (!client.connect(Text("127.0.0.1"), peer::localPort(listener.get()))) return false;
        far = peer::acceptOne(listener.get());
        return far.valid();
    }
};

// Lets pending notifications run for a while, to show that nothing more is raised.
void settle() { spin(std::chrono::milliseconds(200)); }

}  // namespace

TEST_CASE("bytes on the wire") {

    struct Row {
        const char* name;
        std::string bytes;
        bool asText;
    };
    const Row rows[] = {
        {"text ab is 61 62", std::string("ab"), true},
        {"gbk text", (GBK("考试系统").bytes()), true},
        {"bytes keep their zeros", std::string("a\0b\0", 4), false},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& bytes = row.bytes;
        const auto& asText = row.asText;
        Pair pair;
        REQUIRE(pair.connect());
        const std::string data = bytes;
        REQUIRE(asText ? pair.client.send(Text(data)) : pair.client.send(std::string_view(data)));
        pair.client.disconnect();
        // Up to the peer's end of stream: no terminator, nothing before or after.
        std::string wire;
        REQUIRE(peer::readToEnd(pair.far.get(), wire));
        REQUIRE(hex(wire) == hex(bytes));
    });
}

TEST_CASE("empty send") {

    struct Row {
        const char* name;
        std::string state;
        bool expected;
    };
    const Row rows[] = {
        {"connected", "connected", true},
        {"never connected", "never", false},
        {"after disconnect", "disconnected", false},
        {"after a failed connect", "failed", false},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& state = row.state;
        const auto& expected = row.expected;
        Pair pair;
        if (state != "never") REQUIRE(pair.connect());
        if (state == "disconnected") pair.client.disconnect();
        if (state == "failed") REQUIRE(!pair.client.connect(Text(""), 1));

        REQUIRE((pair.client.send(Text(""))) == expected);
        REQUIRE((pair.client.send(std::string_view())) == expected);
        if (state != "connected") {
            REQUIRE(!pair.client.send(Text("x")));
            return;
        }
        REQUIRE(pair.client.send(Text("z")));
        pair.client.disconnect();
        std::string wire;
        REQUIRE(peer::readToEnd(pair.far.get(), wire));
        REQUIRE(wire == std::string("z"));
    });
}

TEST_CASE("what has arrived comes as one arrival") {

    struct Row {
        const char* name;
        std::vector<std::string> writes;
        int repeat;
    };
    const Row rows[] = {
        {"two quick writes", std::vector<std::string>{"ab", "cd"}, 1},
        {"a 60000-byte message", std::vector<std::string>{"0123456789"}, 6000},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& writes = row.writes;
        const auto& repeat = row.repeat;
        Pair pair;
        Recorder recorder;
        recorder.attach(pair.client);
        REQUIRE(pair.connect());
        std::string all;
        for (const std::string& piece : writes) {
            std::string bytes;
            for (int i = 0; i < repeat; ++i) bytes += piece;
            REQUIRE(peer::writeAll(pair.far.get(), bytes));
            all += bytes;
        }
        REQUIRE(waitForMs([&] { return !recorder.sizes.empty(); }, kWaitMs));
        settle();
        REQUIRE(recorder.sizes.size() == std::size_t(1));
        REQUIRE(recorder.bytes == all);
    });
}

TEST_CASE("a large write arrives in bounded pieces") {
    // The peer writes faster than the client reads; no arrival may pile the stream up.
    Pair pair;
    Recorder recorder;
    recorder.attach(pair.client);
    REQUIRE(pair.connect());
    const std::string data = peer::pattern(24 * 1024 * 1024);
    std::thread writer([&] {
        peer::writeAll(pair.far.get(), data);
        peer::shutdownSending(pair.far.get());
    });
    const bool closed = waitForMs([&] { return recorder.closed > 0; }, kWaitMs);
    writer.join();
    REQUIRE(closed);
    REQUIRE(recorder.bytes == data);
    REQUIRE(recorder.sizes.size() > 1);
    REQUIRE(*std::max_element(recorder.sizes.begin(), recorder.sizes.end()) <=
            exam::StreamConnection::kArrivalLimit);
}

TEST_CASE("peer close is raised once") {

    struct Row {
        const char* name;
        bool reset;
    };
    const Row rows[] = {
        {"orderly close", false},
        {"reset", true},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& reset = row.reset;
        Pair pair;
        Recorder recorder;
        recorder.attach(pair.client);
        REQUIRE(pair.connect());
        if (reset) {
            peer::resetConnection(pair.far);
        } else {
            REQUIRE(peer::writeAll(pair.far.get(), "bye"));
            pair.far.reset();
        }
        REQUIRE(waitForMs([&] { return recorder.closed > 0; }, kWaitMs));
        settle();
        const std::vector<std::string> expected =
            reset ? std::vector<std::string>{"closed"} : std::vector<std::string>{"data:bye", "closed"};
        REQUIRE(recorder.events == expected);
        REQUIRE(pair.client.connected());
        // Still offered to the system, which takes the first send after an orderly close.
        if (!reset) REQUIRE(pair.client.send(Text("late")));
    });
}

TEST_CASE("connect fails") {

    struct Row {
        const char* name;
        std::string host;
        int port;
    };
    const Row rows[] = {
        {"empty host", std::string(), 80},
        {"nothing listening", std::string("127.0.0.1"), int(peer::freePort())},
        {"port above 65535", std::string("127.0.0.1"), 65536 + 80},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& host = row.host;
        const auto& port = row.port;
        // A connection held before is closed first, without ConnectionClosed.
        Pair pair;
        Recorder recorder;
        recorder.attach(pair.client);
        REQUIRE(pair.connect());
        REQUIRE(!pair.client.connect(Text(host), port));
        REQUIRE(!pair.client.connected());
        REQUIRE(!pair.client.send(Text("x")));
        std::string wire;
        REQUIRE(peer::readToEnd(pair.far.get(), wire));
        REQUIRE(wire == std::string());
        settle();
        REQUIRE(recorder.events == (std::vector<std::string>()));
    });
}

TEST_CASE("port below one connects to port one") {

    struct Row {
        const char* name;
        int port;
    };
    const Row rows[] = {
        {"0", 0},
        {"-5", -5},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& port = row.port;
        peer::Fd listener = peer::listenOn("127.0.0.61", 1);
        if (!listener.valid()) { MESSAGE("skipped: " "port 1 can't be bound here (needs root)"); return; }
        TcpClient client;
        REQUIRE(client.connect(Text("127.0.0.61"), port));
        peer::Fd far = peer::acceptOne(listener.get());
        REQUIRE(far.valid());
        REQUIRE(client.send(Text("one")));
        client.disconnect();
        std::string wire;
        REQUIRE(peer::readToEnd(far.get(), wire));
        REQUIRE(wire == std::string("one"));
    });
}

TEST_CASE("connects by host name") {
    // A machine without /etc/hosts (a bare chroot) cannot name itself; that is no client fault.
    if (!peer::resolvesLocalhost()) {
        { MESSAGE("skipped: " "this machine does not resolve localhost"); return; }
    }
    Pair pair;
    REQUIRE(pair.client.connect(Text("localhost"), peer::localPort(pair.listener.get())));
    pair.far = peer::acceptOne(pair.listener.get());
    REQUIRE(pair.far.valid());
}

TEST_CASE("reconnect replaces silently") {
    Pair first;
    Recorder recorder;
    recorder.attach(first.client);
    REQUIRE(first.connect());
    // Not yet delivered when the connection is replaced: lost with it.
    REQUIRE(peer::writeAll(first.far.get(), "old"));

    peer::Fd second = peer::listenOn("127.0.0.2");
    REQUIRE(first.client.connect(Text("127.0.0.2"), peer::localPort(second.get())));
    peer::Fd far = peer::acceptOne(second.get());
    REQUIRE(far.valid());
    std::string wire;
    REQUIRE(peer::readToEnd(first.far.get(), wire));

    REQUIRE(first.client.send(Text("new")));
    REQUIRE(peer::writeAll(far.get(), "hello"));
    REQUIRE(waitForMs([&] { return !recorder.events.empty(); }, kWaitMs));
    settle();
    REQUIRE(recorder.events == (std::vector<std::string>{"data:hello"}));
    first.client.disconnect();
    REQUIRE(peer::readToEnd(far.get(), wire));
    REQUIRE(wire == std::string("new"));
}

TEST_CASE("handlers may replace the connection") {

    struct Row {
        const char* name;
        int event;
        std::string action;
    };
    const Row rows[] = {
        {"reconnect in DataArrival", int(TcpClient::DataArrival), "reconnect"},
        {"disconnect in DataArrival", int(TcpClient::DataArrival), "disconnect"},
        {"reconnect in ConnectionClosed", int(TcpClient::ConnectionClosed), "reconnect"},
        {"destroy in DataArrival", int(TcpClient::DataArrival), "destroy"},
        {"destroy in ConnectionClosed", int(TcpClient::ConnectionClosed), "destroy"},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& event = row.event;
        const auto& action = row.action;
        peer::Fd first = peer::listenOn("127.0.0.1");
        peer::Fd second = peer::listenOn("127.0.0.3");
        auto client = std::make_unique<TcpClient>();
        int handled = 0;
        int otherEvents = 0;
        const auto other = event == TcpClient::DataArrival ? TcpClient::ConnectionClosed
                                                           : TcpClient::DataArrival;
        client->bind(other, [&] { ++otherEvents; });
        client->bind(TcpClient::Event(event), [&] {
            ++handled;
            if (action == "reconnect") {
                // Inside the loop's callback a failure is recorded, not thrown.
                CHECK(client->connect(Text("127.0.0.3"), peer::localPort(second.get())));
                CHECK(client->send(Text("again")));
            } else if (action == "disconnect") {
                client->disconnect();
            } else {
                client.reset();
            }
        });
        REQUIRE(client->connect(Text("127.0.0.1"), peer::localPort(first.get())));
        peer::Fd far = peer::acceptOne(first.get());
        REQUIRE(peer::writeAll(far.get(), "go"));
        far.reset();
        REQUIRE(waitForMs([&] { return handled > 0; }, kWaitMs));
        settle();
        REQUIRE(handled == 1);
        // The connection that ended was replaced or dropped in the handler: nothing else of it.
        if (event == TcpClient::DataArrival) REQUIRE(otherEvents == 0);
        if (action == "reconnect") {
            peer::Fd next = peer::acceptOne(second.get());
            REQUIRE(next.valid());
            client->disconnect();
            std::string wire;
            REQUIRE(peer::readToEnd(next.get(), wire));
            REQUIRE(wire == std::string("again"));
        }
        if (action == "destroy") REQUIRE(!client);
    });
}

TEST_CASE("received data only during the event") {
    Pair pair;
    Bytes during;
    pair.client.bind(TcpClient::DataArrival, [&] { during = pair.client.receivedData(); });
    REQUIRE(pair.client.receivedData() == Bytes());
    REQUIRE(pair.connect());
    REQUIRE(peer::writeAll(pair.far.get(), std::string("x\0y", 3)));
    REQUIRE(waitForMs([&] { return !during.empty(); }, kWaitMs));
    REQUIRE(during == Bytes("x\0y", 3));
    REQUIRE(pair.client.receivedData() == Bytes());
}

TEST_CASE("a handler running a nested loop keeps its bytes") {
    // A reply handler may open a modal window: its loop delivers the connection's next arrival
    // while the first handler is still running.
    Pair pair;
    std::vector<Bytes> seen;
    pair.client.bind(TcpClient::DataArrival, [&] {
        seen.push_back(pair.client.receivedData());
        if (seen.size() > 1) return;
        CHECK(peer::writeAll(pair.far.get(), "second"));
        CHECK(waitForMs([&] { return seen.size() > 1; }, kWaitMs));
        seen.push_back(pair.client.receivedData());
    });
    REQUIRE(pair.connect());
    REQUIRE(peer::writeAll(pair.far.get(), "first"));
    REQUIRE(waitForMs([&] { return seen.size() >= 3; }, kWaitMs));
    REQUIRE(seen == ((std::vector<Bytes>{"first", "second", "first"})));
    REQUIRE(pair.client.receivedData() == Bytes());
}

TEST_CASE("disconnect is harmless when repeated") {
    TcpClient never;
    never.disconnect();
    REQUIRE(!never.connected());
    Pair pair;
    REQUIRE(pair.connect());
    REQUIRE(pair.client.connected());
    pair.client.disconnect();
    pair.client.disconnect();
    REQUIRE(!pair.client.connected());
    REQUIRE(!pair.client.send(Text("x")));
}

TEST_CASE("queued sends arrive in order") {

    struct Row {
        const char* name;
        bool disconnectAfterSending;
    };
    const Row rows[] = {
        {"connection kept", false},
        {"disconnect right after sending", true},
    };
    eachRow(rows, [&](const Row& row) {
        // Far more than the socket's buffers take while the peer does not read.
        const auto& disconnectAfterSending = row.disconnectAfterSending;
        Pair pair;
        REQUIRE(pair.connect());
        const std::string big = peer::pattern(16 * 1024 * 1024);
        REQUIRE(pair.client.send(std::string_view(big)));
        REQUIRE(pair.client.send(Text("tail")));
        if (disconnectAfterSending) {
            pair.client.disconnect();
            REQUIRE(!pair.client.send(Text("x")));
        }
        std::string wire;
        REQUIRE(peer::readWhileLooping(pair.far.get(), wire, big.size() + 4));
        REQUIRE(wire == big + "tail");
        if (disconnectAfterSending) REQUIRE(peer::readToEnd(pair.far.get(), wire));
    });
}

TEST_CASE("large send to a slow reader keeps the thread free") {
    Pair pair;
    REQUIRE(pair.connect());
    const std::string data = peer::pattern(32 * 1024 * 1024);
    peer::SlowReader reader(std::move(pair.far), data.size(), 256 * 1024, 2);
    int ticks = 0;
    exam::IntervalTimer timer(10);
    timer.bind(exam::IntervalTimer::Tick, [&] { ++ticks; });
    REQUIRE(pair.client.send(std::string_view(data)));
    REQUIRE(reader.received() < data.size());
    REQUIRE(waitForMs([&] { return reader.finished(); }, 60000));
    REQUIRE(reader.received() == data.size());
    REQUIRE(reader.identical());
    REQUIRE(ticks >= 3);
}

TEST_CASE("failed connection drops its queue visibly") {
    Pair pair;
    Recorder recorder;
    recorder.attach(pair.client);
    REQUIRE(pair.connect());
    REQUIRE(pair.client.send(std::string_view(peer::pattern(16 * 1024 * 1024))));
    peer::LogCapture log("queued bytes to");
    peer::resetConnection(pair.far);
    REQUIRE(waitForMs([&] { return recorder.closed > 0; }, kWaitMs));
    settle();
    REQUIRE(recorder.closed == 1);
    REQUIRE(log.lines.size() == 1);
    INFO(log.lines[0]);
    REQUIRE((log.lines[0].starts_with("net: ") &&
             log.lines[0].find(" dropped (send failed: ") != std::string::npos));
}

TEST_CASE("destruction raises nothing") {
    peer::Fd listener = peer::listenOn("127.0.0.1");
    Recorder recorder;
    peer::Fd far;
    peer::LogCapture log("queued bytes to");
    {
        TcpClient client;
        recorder.attach(client);
        REQUIRE(client.connect(Text("127.0.0.1"), peer::localPort(listener.get())));
        far = peer::acceptOne(listener.get());
        REQUIRE(client.send(std::string_view(peer::pattern(16 * 1024 * 1024))));
        REQUIRE(peer::writeAll(far.get(), "unread"));
    }
    REQUIRE(log.lines.size() == 1);
    INFO(log.lines[0]);
    REQUIRE(log.lines[0].ends_with(" dropped (closed with its window)"));
    std::string wire;
    REQUIRE(peer::readToEnd(far.get(), wire));
    settle();
    REQUIRE(recorder.events == (std::vector<std::string>()));
}

