// The listener against plain-socket peers on loopback: identities, the order and the current
// client of its three events, sends to named connections, port changes, a taken port, the
// answer-archive sized send to a slow reader, the peers its address filter keeps out, and how
// much of each turn of the loop a room of collectors and a burst of connections may take.
#include "TestSupport.h"

#include <map>
#include <memory>

#include "LogCapture.h"
#include "LoopTurns.h"
#include "PlainPeer.h"
#ifdef __linux__
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "WrittenLinux.h"
#endif
#include "clock/IntervalTimer.h"
#include "net/StreamConnection.h"
#include "net/TcpListener.h"
#include "net/TurnBudget.h"

using exam::AddressFilter;
using exam::Bytes;
using exam::StreamConnection;
using exam::TcpListener;
using exam::Text;
using exam::TurnBudget;
using namespace exam::test;

namespace {

constexpr int kWaitMs = peer::kWatchdogMs;

// Everything a listener raised, in order, each with the current client of its event.
struct Recorder {
    std::vector<std::string> events;  // "entered <id>", "data <id> <bytes>", "left <id>"
    int left = 0;

    void attach(TcpListener& listener) {
        listener.bind(TcpListener::ClientEntered, [this, &listener] {
            events.push_back("entered " + listener.currentClient().bytes());
        });
        listener.bind(TcpListener::DataArrival, [this, &listener] {
            events.push_back("data " + listener.currentClient().bytes() + " " +
                             listener.receivedData());
        });
        listener.bind(TcpListener::ClientLeft, [this, &listener] {
            events.push_back("left " + listener.currentClient().bytes());
            ++left;
        });
    }
    bool waitForCount(std::size_t count) {
        return waitForMs([&] { return events.size() >= count; }, kWaitMs);
    }
};

// A listener on a free port with one plain peer connected and its ClientEntered seen.
struct OnePeer {
    TcpListener listener{peer::freePort()};
    Recorder recorder;
    peer::Fd far;
    Text id;

    bool connect() {
        recorder.attach(listener);
        far = peer::connectTo("127.0.0.1", static_cast<std::uint16_t>(listener.port()));
        if (!far.valid() || !recorder.waitForCount(1)) return false;
        id = Text(peer::localIdentity(far.get()));
        return true;
    }
};

void settle() { spin(std::chrono::milliseconds(200)); }

// The installed event loop, counting the socket notifications it delivers to the watches made
// while it is installed (in its place) and it exists.
class CountingLoop final : public exam::EventLoop {
public:
    CountingLoop() : inner_(exam::eventLoop()) { exam::installEventLoop(this); }
    ~CountingLoop() override { exam::installEventLoop(&inner_); }

    std::unique_ptr<SocketWatch> watchSocket(SocketHandle socket, SocketRole role,
                                             std::function<void(Readiness)> notify) override {
        return inner_.watchSocket(socket, role, [this, notify](Readiness readiness) {
            ++count;
            notify(readiness);
        });
    }
    std::unique_ptr<Timer> makeTimer(Callback fire) override { return inner_.makeTimer(std::move(fire)); }
    void post(Callback task) override { inner_.post(std::move(task)); }
    std::unique_ptr<LoopLevel> makeLevel() override { return inner_.makeLevel(); }
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
        return inner_.runUntil(done, limit);
    }
    void ignoreUserInput(bool ignore) override { inner_.ignoreUserInput(ignore); }

    int count = 0;

private:
    exam::EventLoop& inner_;
};

std::uint16_t portOf(const TcpListener& listener) {
    return static_cast<std::uint16_t>(listener.port());
}

// Waits, while the loop runs, until the listener has closed `fd`; what it sent before is kept.
bool closedByListener(int fd, std::string& received) {
    return waitForMs([&] { return peer::readNow(fd, received); }, kWaitMs);
}

}  // namespace

TEST_CASE("identities name the peer") {

    struct Row {
        const char* name;
        std::string from;
    };
    const Row rows[] = {
        {"127.0.0.1", std::string("127.0.0.1")},
        {"127.0.0.7", std::string("127.0.0.7")},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& from = row.from;
        TcpListener listener(peer::freePort());
        Recorder recorder;
        recorder.attach(listener);
        // Two connections from the same computer differ in the port.
        peer::Fd first = peer::connectTo("127.0.0.1", portOf(listener), from.c_str());
        peer::Fd second = peer::connectTo("127.0.0.1", portOf(listener), from.c_str());
        REQUIRE((first.valid() && second.valid()));
        REQUIRE(recorder.waitForCount(2));
        const std::vector<std::string> expected{"entered " + peer::localIdentity(first.get()),
                                                "entered " + peer::localIdentity(second.get())};
        REQUIRE(recorder.events == expected);
        REQUIRE(expected[0].starts_with("entered " + from + ":"));
    });
}

TEST_CASE("entered comes before the first data") {
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    // Connected and written before the listener's notifications run at all.
    peer::Fd far = peer::connectTo("127.0.0.1", portOf(listener));
    REQUIRE(peer::writeAll(far.get(), "hi"));
    REQUIRE(recorder.waitForCount(2));
    const std::string id = peer::localIdentity(far.get());
    REQUIRE(recorder.events == ((std::vector<std::string>{"entered " + id, "data " + id + " hi"})));
}

TEST_CASE("entered handler can send at once") {
    TcpListener listener(peer::freePort());
    listener.bind(TcpListener::ClientEntered, [&] {
        CHECK(listener.sendToClient(listener.currentClient(), Text("archive")));
    });
    peer::Fd far = peer::connectTo("127.0.0.1", portOf(listener));
    std::string wire;
    REQUIRE(peer::readWhileLooping(far.get(), wire, 7));
    REQUIRE(wire == std::string("archive"));
}

TEST_CASE("current client is empty outside its own events") {
    TcpListener mine(peer::freePort());
    TcpListener other(peer::freePort());
    std::vector<Text> seen;
    other.bind(TcpListener::ClientEntered, [&] { seen.push_back(mine.currentClient()); });
    exam::IntervalTimer timer(5);
    timer.bind(exam::IntervalTimer::Tick, [&] {
        seen.push_back(mine.currentClient());
        timer.setPeriod(0);
    });
    Recorder recorder;
    recorder.attach(mine);
    peer::Fd toMine = peer::connectTo("127.0.0.1", portOf(mine));
    peer::Fd toOther = peer::connectTo("127.0.0.1", portOf(other));
    REQUIRE(recorder.waitForCount(1));
    REQUIRE(waitForMs([&] { return seen.size() >= 2; }, kWaitMs));
    for (const Text& client : seen) REQUIRE(client.empty());
    REQUIRE(mine.currentClient().empty());
    REQUIRE(!mine.sendToClient(mine.currentClient(), Text("x")));
}

TEST_CASE("a handler running a nested loop keeps its client") {
    TcpListener listener(peer::freePort());
    std::vector<std::string> seen;
    peer::Fd second;
    listener.bind(TcpListener::ClientEntered, [&] {
        seen.push_back(listener.currentClient().bytes());
        if (seen.size() > 1) return;
        second = peer::connectTo("127.0.0.1", portOf(listener));
        CHECK(waitForMs([&] { return seen.size() > 1; }, kWaitMs));
        seen.push_back(listener.currentClient().bytes());
    });
    peer::Fd first = peer::connectTo("127.0.0.1", portOf(listener));
    REQUIRE(waitForMs([&] { return seen.size() >= 3; }, kWaitMs));
    const std::string one = peer::localIdentity(first.get());
    REQUIRE(seen == ((std::vector<std::string>{one, peer::localIdentity(second.get()), one})));
    REQUIRE(listener.currentClient().empty());
}

TEST_CASE("identities of another listener never match") {
    OnePeer first, second;
    REQUIRE((first.connect() && second.connect()));
    REQUIRE(!second.listener.sendToClient(first.id, Text("wrong")));
    REQUIRE(first.listener.sendToClient(first.id, Text("right")));
    std::string wire;
    REQUIRE(peer::readWhileLooping(first.far.get(), wire, 5));
    REQUIRE(wire == std::string("right"));
    settle();
    std::string elsewhere;
    peer::readNow(second.far.get(), elsewhere);
    REQUIRE(elsewhere == std::string());
}

TEST_CASE("send to client results") {

    struct Row {
        const char* name;
        std::string client;
        std::string bytes;
        bool expected;
    };
    const Row rows[] = {
        {"known client", "known", std::string("ab"), true},
        {"known client, empty bytes", "known", std::string(), true},
        {"empty client", "", std::string("ab"), false},
        {"unknown client", "127.0.0.1:1", std::string("ab"), false},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& client = row.client;
        const auto& bytes = row.bytes;
        const auto& expected = row.expected;
        OnePeer one;
        REQUIRE(one.connect());
        const Text name = client == "known" ? one.id : Text(client);
        REQUIRE((one.listener.sendToClient(name, std::string_view(bytes))) == expected);
        settle();
        std::string wire;
        peer::readNow(one.far.get(), wire);
        REQUIRE(wire == (expected ? bytes : std::string()));
    });
}

TEST_CASE("peer leaves") {

    struct Row {
        const char* name;
        std::string written;
        bool reset;
    };
    const Row rows[] = {
        {"connect and close at once", std::string(), false},
        {"write and close", std::string("last"), false},
        // Reset once accepted: one reset while still waiting to be accepted has no peer address
        // left to name it, and is closed without any event.
        {"reset", std::string(), true},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& written = row.written;
        const auto& reset = row.reset;
        TcpListener listener(peer::freePort());
        Recorder recorder;
        recorder.attach(listener);
        bool sendDuringLeft = true;
        listener.bind(TcpListener::ClientLeft, [&] {
            recorder.events.push_back("left " + listener.currentClient().bytes());
            ++recorder.left;
            // Its entry is gone before the event.
            sendDuringLeft = listener.sendToClient(listener.currentClient(), Text("x"));
        });
        peer::Fd far = peer::connectTo("127.0.0.1", portOf(listener));
        const std::string id = peer::localIdentity(far.get());
        if (!written.empty()) REQUIRE(peer::writeAll(far.get(), written));
        if (reset) {
            REQUIRE(recorder.waitForCount(1));
            peer::resetConnection(far);
        } else {
            far.reset();
        }
        REQUIRE(waitForMs([&] { return recorder.left > 0; }, kWaitMs));
        settle();
        std::vector<std::string> expected{"entered " + id};
        if (!written.empty()) expected.push_back("data " + id + " " + written);
        expected.push_back("left " + id);
        REQUIRE(recorder.events == expected);
        REQUIRE(!sendDuringLeft);
        REQUIRE(!listener.sendToClient(Text(id), Text("x")));
        REQUIRE(listener.currentClient().empty());
    });
}

TEST_CASE("port change keeps open connections") {
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    const std::uint16_t before = portOf(listener);
    peer::Fd old = peer::connectTo("127.0.0.1", before);
    REQUIRE(recorder.waitForCount(1));

    const std::uint16_t after = peer::freePort();
    listener.setPort(after);
    REQUIRE(listener.port() == int(after));
    REQUIRE(!peer::connectTo("127.0.0.1", before).valid());
    peer::Fd fresh = peer::connectTo("127.0.0.1", after);
    REQUIRE(fresh.valid());
    REQUIRE(recorder.waitForCount(2));
    REQUIRE(peer::writeAll(old.get(), "still"));
    REQUIRE(recorder.waitForCount(3));
    const std::string oldId = peer::localIdentity(old.get());
    const std::string freshId = peer::localIdentity(fresh.get());
    REQUIRE(recorder.events == ((std::vector<std::string>{"entered " + oldId, "entered " + freshId,
                                                        "data " + oldId + " still"})));
    REQUIRE(listener.sendToClient(Text(oldId), Text("kept")));
}

TEST_CASE("writing the same port changes nothing") {
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    // Waiting in the accept queue: listening anew would lose it.
    peer::Fd waiting = peer::connectTo("127.0.0.1", portOf(listener));
    listener.setPort(listener.port());
    REQUIRE(recorder.waitForCount(1));
    REQUIRE(recorder.events[0] == ("entered " + peer::localIdentity(waiting.get())));
}

TEST_CASE("port below one listens on port one") {

    struct Row {
        const char* name;
        int port;
        bool throughSetPort;
    };
    const Row rows[] = {
        {"built with 0", 0, false},
        {"port set to -3", -3, true},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& port = row.port;
        const auto& throughSetPort = row.throughSetPort;
        if (!peer::listenOn("127.0.0.1", 1).valid()) { MESSAGE("skipped: " "port 1 can't be bound here (needs root)"); return; }
        auto listener = std::make_unique<TcpListener>(throughSetPort ? peer::freePort() : port);
        if (throughSetPort) listener->setPort(port);
        REQUIRE(listener->port() == 1);
        Recorder recorder;
        recorder.attach(*listener);
        peer::Fd far = peer::connectTo("127.0.0.1", 1);
        REQUIRE(far.valid());
        REQUIRE(recorder.waitForCount(1));
    });
}

TEST_CASE("taken port leaves the listener silent") {
    peer::Fd holder = peer::listenOn("0.0.0.0");
    const std::uint16_t taken = peer::localPort(holder.get());
    peer::LogCapture log("port " + std::to_string(taken));
    TcpListener listener(taken);
    REQUIRE(listener.port() == int(taken));
    Recorder recorder;
    recorder.attach(listener);
    peer::Fd far = peer::connectTo("127.0.0.1", taken);
    REQUIRE(far.valid());
    peer::Fd accepted = peer::acceptOne(holder.get());
    REQUIRE(accepted.valid());
    settle();
    REQUIRE(recorder.events == (std::vector<std::string>()));
    REQUIRE(!listener.sendToClient(Text(peer::localIdentity(far.get())), Text("x")));
    const std::string refusal = "net: port " + std::to_string(taken) + " cannot be listened on: ";
    const std::string retry = "; trying again every 2 s (attempt 1)";
    REQUIRE(log.lines.size() == 1);
    if (runningUnderWine()) {
        // Wine's FormatMessage has no text for the Windows Sockets codes: the code is compared.
        REQUIRE(log.lines[0].starts_with(refusal));
        REQUIRE(log.lines[0].ends_with("(error 10048)" + retry));
    } else {
        REQUIRE(log.lines[0] == refusal + peer::addressInUseText() + retry);
    }

    // The other program lets the port go: the listener takes it at its next try, and a peer that
    // connects then raises the events as on a port that was free from the start. (Reset, so
    // that its connection leaves nothing in TIME_WAIT on the port, which the system would
    // keep for a minute for a program that did not listen with SO_REUSEADDR.)
    peer::resetConnection(accepted);
    holder.reset();
    far.reset();
    REQUIRE(waitForMs([&] { return log.with("listening on port").size() == 1; }, 5000));
    INFO(log.lines.back());
    REQUIRE((log.lines.back().starts_with("net: listening on port " + std::to_string(taken) +
                                          ", after ") &&
             log.lines.back().ends_with(" failed attempts")));
    peer::Fd late = peer::connectTo("127.0.0.1", taken);
    REQUIRE(late.valid());
    REQUIRE(recorder.waitForCount(1));
    REQUIRE(listener.sendToClient(Text(peer::localIdentity(late.get())), Text("answers")));
    std::string got;
    REQUIRE(peer::readWhileLooping(late.get(), got, 7));
    REQUIRE(got == std::string("answers"));
}

TEST_CASE("a port with only closed connections can be listened on again") {
    // A client started again while its last run's connections linger in TIME_WAIT (the
    // listener closed them first) must listen, or the invigilator can't collect the answers.
    const std::uint16_t port = peer::freePort();
    peer::Fd before;
    {
        TcpListener listener(port);
        Recorder recorder;
        recorder.attach(listener);
        before = peer::connectTo("127.0.0.1", port);
        REQUIRE(recorder.waitForCount(1));
    }
    std::string wire;
    REQUIRE(peer::readToEnd(before.get(), wire));
    before.reset();

    TcpListener again(port);
    Recorder recorder;
    recorder.attach(again);
    peer::Fd far = peer::connectTo("127.0.0.1", port);
    REQUIRE(far.valid());
    REQUIRE(recorder.waitForCount(1));
    REQUIRE(recorder.events[0] == ("entered " + peer::localIdentity(far.get())));
}

TEST_CASE("wait seconds") {

    struct Row {
        const char* name;
        bool bufferFull;
        int waitSeconds;
        bool expected;
    };
    const Row rows[] = {
        {"writable, wait 0", false, 0, true},
        {"writable, wait 1", false, 1, true},
        {"full, wait 0", true, 0, false},
        {"full, negative wait", true, -1, true},
        {"full, not given", true, -2, true},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& bufferFull = row.bufferFull;
        const auto& waitSeconds = row.waitSeconds;
        const auto& expected = row.expected;
        OnePeer one;
        REQUIRE(one.connect());
        std::string sent;
        if (bufferFull) {
            sent = peer::pattern(16 * 1024 * 1024);
            REQUIRE(one.listener.sendToClient(one.id, std::string_view(sent)));
        }
        const std::optional<std::int32_t> wait =
            waitSeconds == -2 ? std::nullopt : std::optional<std::int32_t>(waitSeconds);
        REQUIRE((one.listener.sendToClient(one.id, Text("end"), wait)) == expected);
        if (expected) sent += "end";
        std::string wire;
        REQUIRE(peer::readWhileLooping(one.far.get(), wire, sent.size()));
        REQUIRE(wire == sent);
    });
}

TEST_CASE("answer archive sized send reaches a slow reader") {
    OnePeer one;
    REQUIRE(one.connect());
    const std::string archive = peer::pattern(200 * 1000 * 1000);
    peer::SlowReader reader(std::move(one.far), archive.size(), 256 * 1024, 1);
    int ticks = 0;
    exam::IntervalTimer timer(10);
    timer.bind(exam::IntervalTimer::Tick, [&] { ++ticks; });
    REQUIRE(one.listener.sendToClient(one.id, std::string_view(archive)));
    // The call came back long before a slow reader could have taken it all.
    REQUIRE(reader.received() < archive.size());
    REQUIRE(waitForMs([&] { return reader.finished(); }, 120000));
    REQUIRE(reader.received() == archive.size());
    REQUIRE(reader.identical());
    REQUIRE(ticks >= 3);
}

TEST_CASE("half closed peer still gets what was queued") {
    TcpListener listener(peer::freePort());
    const std::string archive = peer::pattern(16 * 1024 * 1024);
    Recorder recorder;
    recorder.attach(listener);
    listener.bind(TcpListener::ClientEntered, [&] {
        CHECK(listener.sendToClient(listener.currentClient(), std::string_view(archive)));
    });
    peer::Fd far = peer::connectTo("127.0.0.1", portOf(listener));
    // Done sending, still reading.
    peer::shutdownSending(far.get());
    REQUIRE(waitForMs([&] { return recorder.left > 0; }, kWaitMs));
    std::string wire;
    REQUIRE(waitForMs([&] { return peer::readNow(far.get(), wire); }, kWaitMs));
    REQUIRE(wire == archive);
}

TEST_CASE("handlers may change the port or destroy the listener") {

    struct Row {
        const char* name;
        int event;
        std::string action;
    };
    const Row rows[] = {
        {"port change in ClientEntered", int(TcpListener::ClientEntered), "port"},
        {"destroy in ClientEntered", int(TcpListener::ClientEntered), "destroy"},
        {"destroy in DataArrival", int(TcpListener::DataArrival), "destroy"},
        {"destroy in ClientLeft", int(TcpListener::ClientLeft), "destroy"},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& event = row.event;
        const auto& action = row.action;
        auto listener = std::make_unique<TcpListener>(peer::freePort());
        const std::uint16_t first = portOf(*listener);
        const std::uint16_t second = peer::freePort();
        int handled = 0;
        listener->bind(TcpListener::Event(event), [&] {
            ++handled;
            if (action == "port") {
                listener->setPort(second);
            } else {
                listener.reset();
            }
        });
        // Two at once: the accept loop must notice that its socket went away under it.
        peer::Fd one = peer::connectTo("127.0.0.1", first);
        peer::Fd two = peer::connectTo("127.0.0.1", first);
        REQUIRE(peer::writeAll(one.get(), "x"));
        one.reset();
        REQUIRE(waitForMs([&] { return handled > 0; }, kWaitMs));
        settle();
        REQUIRE(handled == 1);
        if (action == "port") {
            REQUIRE(!peer::connectTo("127.0.0.1", first).valid());
            REQUIRE(peer::connectTo("127.0.0.1", second).valid());
        } else {
            REQUIRE(!listener);
            std::string wire;
            REQUIRE(peer::readToEnd(two.get(), wire));
        }
    });
}

TEST_CASE("destruction closes everything silently") {
    Recorder recorder;
    const std::uint16_t port = peer::freePort();
    peer::Fd one, two;
    {
        TcpListener listener(port);
        recorder.attach(listener);
        one = peer::connectTo("127.0.0.1", port);
        two = peer::connectTo("127.0.0.1", port);
        REQUIRE(recorder.waitForCount(2));
        REQUIRE(peer::writeAll(one.get(), "unread"));
    }
    std::string wire;
    REQUIRE(peer::readToEnd(one.get(), wire));
    REQUIRE(peer::readToEnd(two.get(), wire));
    settle();
    REQUIRE(recorder.events.size() == std::size_t(2));
    // The listening socket is gone as well.
    REQUIRE(!peer::connectTo("127.0.0.1", port).valid());
}

#ifdef __linux__
// The descriptor table is filled with POSIX calls (setrlimit, dup).
TEST_CASE("a full descriptor table neither spins nor loses connections" * doctest::skip(!kLinux)) {
    // The listener's watch is made through the counting loop, which outlives it.
    CountingLoop counting;
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    // The peers' sockets exist before the table fills; connecting them needs no descriptor.
    std::vector<peer::Fd> peers;
    for (int i = 0; i < 3; ++i) {
        peers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    // One turn of the loop before the table fills: the sanitizer build's dynamic-type check
    // learns the loop's type while it can still read objects (it needs descriptors of its own).
    settle();
    rlimit limit{};
    REQUIRE(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
    REQUIRE(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    std::vector<peer::Fd> filler;
    for (int fd = ::dup(peers[0].get()); fd >= 0; fd = ::dup(peers[0].get())) {
        filler.emplace_back(fd);
    }
    REQUIRE(errno == EMFILE);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(portOf(listener));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const peer::Fd& fd : peers) {
        REQUIRE((::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to)) == 0);
    }
    const int before = counting.count;
    settle();
    const int notifications = counting.count - before;
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // A pending connection that can't be taken yet must not make the loop spin; a handful of
    // retries is fine, a notification per loop turn is not.
    INFO(notifications);
    REQUIRE(notifications < 1000);
    REQUIRE(recorder.waitForCount(3));
    for (std::size_t i = 0; i < peers.size(); ++i) {
        REQUIRE(recorder.events[i] == ("entered " + peer::localIdentity(peers[i].get())));
    }
}
#endif

TEST_CASE("allowed peers") {

    struct Row {
        const char* name;
        std::string allow;
        std::vector<std::string> allowed;
        std::vector<std::string> refused;
    };
    const Row rows[] = {
        {"one address", std::string("127.0.0.2"), std::vector<std::string>{"127.0.0.2"}, std::vector<std::string>{"127.0.0.3", "127.0.0.1"}},
        {"a /32", std::string("127.0.0.2/32"), std::vector<std::string>{"127.0.0.2"}, std::vector<std::string>{"127.0.0.3"}},
        {"ranges", std::string("10.0.8.0/24, 127.0.1.0/24 127.0.0.2"), std::vector<std::string>{"127.0.1.9", "127.0.0.2", "127.0.1.200"}, std::vector<std::string>{"127.0.2.9", "127.0.0.1"}},
        {"empty: everyone", std::string(""), std::vector<std::string>{"127.0.0.2", "127.0.0.3"}, std::vector<std::string>{}},
        {"unreadable: no one", std::string("192.168.1"), std::vector<std::string>{}, std::vector<std::string>{"127.0.0.2", "127.0.0.1"}},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& allow = row.allow;
        const auto& allowed = row.allowed;
        const auto& refused = row.refused;
        peer::LogCapture log("refused");
        TcpListener listener(peer::freePort());
        listener.setAllowedPeers(AddressFilter::parse(allow));
        Recorder recorder;
        recorder.attach(listener);
        // Refused peers first: once the allowed ones have entered, the refused ones have been taken.
        // Each refused peer has sent something, which the listener must not read.
        std::vector<peer::Fd> far;
        for (const std::string& from : refused) {
            far.push_back(peer::connectTo("127.0.0.1", portOf(listener), from.c_str()));
            REQUIRE(far.back().valid());
            REQUIRE(peer::writeAll(far.back().get(), "finish"));
        }
        std::vector<std::string> expectedLog;
        std::vector<std::string> expected;
        for (const peer::Fd& fd : far) {
            expectedLog.push_back((
                "net: connection from " + peer::localIdentity(fd.get()) + " to port " +
                std::to_string(listener.port()) + " refused (" +
                (allowed.empty() ? "the allow list is unreadable" : "not on the allow list") + ")"));
        }
        for (const std::string& from : allowed) {
            peer::Fd fd = peer::connectTo("127.0.0.1", portOf(listener), from.c_str());
            REQUIRE(fd.valid());
            expected.push_back("entered " + peer::localIdentity(fd.get()));
            far.push_back(std::move(fd));
        }
        for (std::size_t i = 0; i < std::size_t(refused.size()); ++i) {
            std::string received;
            REQUIRE(closedByListener(far[i].get(), received));
            REQUIRE(received == std::string());
        }
        REQUIRE(recorder.waitForCount(expected.size()));
        // What a refused peer sent raises nothing, not even after the allowed peers' data.
        for (std::size_t i = refused.size(); i < far.size(); ++i) {
            REQUIRE(peer::writeAll(far[i].get(), "x"));
            expected.push_back("data " + peer::localIdentity(far[i].get()) + " x");
        }
        REQUIRE(recorder.waitForCount(expected.size()));
        REQUIRE(recorder.events == expected);
        REQUIRE(log.lines == expectedLog);
        // Allowed connections are open and can be sent to.
        for (std::size_t i = refused.size(); i < far.size(); ++i) {
            REQUIRE(listener.sendToClient(Text(peer::localIdentity(far[i].get())), std::string_view("ok")));
            std::string wire;
            REQUIRE(peer::readWhileLooping(far[i].get(), wire, 2));
            REQUIRE(wire == std::string("ok"));
        }
    });
}

TEST_CASE("connections waiting before the filter is set are judged by it") {
    // Connections the system completed while the listener had no filter yet wait in its queue
    // until the loop runs: the filter set before then decides about them.
    peer::LogCapture log("refused");
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    peer::Fd early = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.3");
    peer::Fd welcome = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.2");
    REQUIRE((early.valid() && welcome.valid()));
    listener.setAllowedPeers(AddressFilter::parse("127.0.0.2"));
    std::string received;
    REQUIRE(closedByListener(early.get(), received));
    REQUIRE(recorder.waitForCount(1));
    REQUIRE(recorder.events == (std::vector<std::string>{"entered " + peer::localIdentity(welcome.get())}));
    REQUIRE(log.lines.size() == 1);
    REQUIRE(log.lines[0].find(peer::localIdentity(early.get())) != std::string::npos);

    // Set again later, the filter judges new connections only: the open one stays.
    listener.setAllowedPeers(AddressFilter::parse("127.0.0.3"));
    peer::Fd late = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.3");
    REQUIRE(recorder.waitForCount(2));
    REQUIRE(recorder.events.back() == ("entered " + peer::localIdentity(late.get())));
    REQUIRE(listener.sendToClient(Text(peer::localIdentity(welcome.get())), std::string_view("still")));
    std::string wire;
    REQUIRE(peer::readWhileLooping(welcome.get(), wire, 5));
    REQUIRE(wire == std::string("still"));

    // A port change keeps the filter.
    listener.setPort(peer::freePort());
    peer::Fd moved = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.2");
    REQUIRE(moved.valid());
    REQUIRE(closedByListener(moved.get(), received));
    REQUIRE(recorder.events.size() == std::size_t(2));
}

TEST_CASE("a burst of refused connections is taken in turns") {
    // More refused connections than one notification takes, then an allowed one: every refused
    // one is closed, across turns of the loop, and the allowed one still enters.
    peer::LogCapture log("refused");
    TcpListener listener(peer::freePort());
    listener.setAllowedPeers(AddressFilter::parse("127.0.0.2"));
    Recorder recorder;
    recorder.attach(listener);
    std::vector<peer::Fd> refused;
    for (int i = 0; i < 200; ++i) {
        refused.push_back(peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.3"));
        REQUIRE(refused.back().valid());
    }
    peer::Fd allowed = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.2");
    REQUIRE(allowed.valid());
    REQUIRE(recorder.waitForCount(1));
    REQUIRE(recorder.events == (std::vector<std::string>{"entered " + peer::localIdentity(allowed.get())}));
    for (peer::Fd& fd : refused) {
        std::string received;
        REQUIRE(closedByListener(fd.get(), received));
    }
    REQUIRE(log.lines.size() == 200);
}

// Forty collectors that never read take a 16 MB archive. However many there are, one turn of the
// loop writes at most the turn's budget to all of them together, and the round serves them in
// turn: at most a piece each in a turn, and a collector whose socket can take more waits for at
// most one piece to each of the others. Counted by the kernel, turn by turn, for as long as none
// of them can be full (each takes about 3.9 MB here).
#ifdef __linux__
// The kernel's figures come from Linux (TCP_INFO, /proc/self/fd).
TEST_CASE("a room of collectors shares one budget per turn" * doctest::skip(!kLinux)) {
    constexpr std::size_t kRoom = 40;
    constexpr std::uint64_t kFarFromFull = 2 << 20;
    TcpListener listener(peer::freePort());
    const std::uint16_t port = portOf(listener);
    const auto archive = std::make_shared<const Bytes>(peer::pattern(16 << 20));
    listener.bind(TcpListener::ClientEntered, [&] {
        CHECK(listener.sendToClient(listener.currentClient(), archive));
    });
    std::vector<peer::Fd> room;
    for (std::size_t i = 0; i < kRoom; ++i) {
        room.push_back(peer::connectTo("127.0.0.1", port));
        REQUIRE(room.back().valid());
    }

    std::map<std::uint16_t, peer::Written> before;
    // For each collector, the bytes written to the others since it last got a piece, while its
    // socket could take more.
    std::map<std::uint16_t, std::uint64_t> othersWhileWaiting;
    std::uint64_t largestTurn = 0, largestShare = 0, longestWait = 0;
    int turnsObserved = 0;
    bool farFromFull = true;
    peer::EveryTurn observe([&] {
        const auto now = peer::writtenFrom(port);
        std::uint64_t turn = 0;
        for (const auto& [peerPort, written] : now) turn += written.bytes - before[peerPort].bytes;
        largestTurn = std::max(largestTurn, turn);
        // Turns that began with every collector in and none of them near full.
        if (before.size() == kRoom && farFromFull) {
            ++turnsObserved;
            for (const auto& [peerPort, written] : now) {
                const std::uint64_t share = written.bytes - before[peerPort].bytes;
                largestShare = std::max(largestShare, share);
                std::uint64_t& waited = othersWhileWaiting[peerPort];
                waited = share > 0 || !written.writable ? 0 : waited + turn;
                longestWait = std::max(longestWait, waited);
            }
        }
        for (const auto& [peerPort, written] : now) farFromFull = farFromFull && written.bytes < kFarFromFull;
        before = now;
    });
    REQUIRE(waitForMs([&] { return !farFromFull; }, 60000));
    MESSAGE("over " << turnsObserved << " turns: largest turn " << largestTurn
                    << " bytes, largest share of one collector in a turn " << largestShare
                    << ", most bytes to the others while one could take more and waited "
                    << longestWait);
    REQUIRE(largestTurn <= TurnBudget::kBytes);
    REQUIRE(largestShare <= StreamConnection::kPiece);
    REQUIRE(longestWait <= (kRoom - 1) * StreamConnection::kPiece);
    REQUIRE(turnsObserved >= 5);
}
#endif

// Connections that arrived together are taken over several turns of the loop, so that a burst
// of them, and the handlers they raise, leave room for the window's timers in between. The count
// is per turn, not per notification: on Windows every accept brings another notification, and
// one turn may deliver several.
TEST_CASE("a burst of connections is accepted in turns") {

    struct Row {
        const char* name;
        int connections;
        int handlerMs;
        int mostPerTurn;
    };
    const Row rows[] = {
        {"300 connections, quick handlers: at most 64 a turn", 300, 0, 64},
        // Longer than the turn's time: the first of a turn is always taken, no second one.
        {"8 connections, handlers longer than a turn's time: one a turn", 8, int(TurnBudget::kTime.count()) + 2, 1},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& connections = row.connections;
        const auto& handlerMs = row.handlerMs;
        const auto& mostPerTurn = row.mostPerTurn;
        TcpListener listener(peer::freePort());
        int turn = 0;
        std::map<int, int> enteredInTurn;
        int entered = 0;
        listener.bind(TcpListener::ClientEntered, [&] {
            ++entered;
            ++enteredInTurn[turn];
            if (handlerMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(handlerMs));
        });
        std::vector<peer::Fd> burst;
        for (int i = 0; i < connections; ++i) {
            burst.push_back(peer::connectTo("127.0.0.1", portOf(listener)));
            REQUIRE(burst.back().valid());
        }
        peer::EveryTurn count([&] { ++turn; });
        REQUIRE(waitForMs([&] { return entered == connections; }, kWaitMs));
        int most = 0;
        for (const auto& [t, n] : enteredInTurn) most = std::max(most, n);
        MESSAGE("at most " << most << " entered in one turn, over " << enteredInTurn.size()
                           << " turns");
        // Never more than a turn's count; all of it where accepting is quick enough to reach
        // it within the turn's time (under Wine the time ends a turn after a dozen or so).
        REQUIRE(most <= mostPerTurn);
        if (kLinux) REQUIRE(most == mostPerTurn);
    });
}

