// The listener against plain-socket peers on loopback: identities, the order and the current
// client of its three events, sends to named connections, port changes, a taken port, the
// answer-archive sized send to a slow reader, the peers its address filter keeps out, and how
// much of each turn of the loop a room of collectors and a burst of connections may take.
#include <QtTest>

#include <sys/resource.h>

#include <memory>

#include "LogCapture.h"
#include "LoopTurns.h"
#include "PlainPeer.h"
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
        return QTest::qWaitFor([&] { return events.size() >= count; }, kWaitMs);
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

void settle() { QTest::qWait(200); }

// Counts the socket notifications delivered to the whole program while it exists.
class NotificationCounter : public QObject {
public:
    NotificationCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~NotificationCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::SockAct) ++count;
        return false;
    }
    int count = 0;
};

std::uint16_t portOf(const TcpListener& listener) {
    return static_cast<std::uint16_t>(listener.port());
}

// Waits, while the loop runs, until the listener has closed `fd`; what it sent before is kept.
bool closedByListener(int fd, std::string& received) {
    return QTest::qWaitFor([&] { return peer::readNow(fd, received); }, kWaitMs);
}

}  // namespace

class TcpListenerTest : public QObject {
    Q_OBJECT
private slots:
    void identitiesNameThePeer_data();
    void identitiesNameThePeer();
    void enteredComesBeforeTheFirstData();
    void enteredHandlerCanSendAtOnce();
    void currentClientIsEmptyOutsideItsOwnEvents();
    void aHandlerRunningANestedLoopKeepsItsClient();
    void identitiesOfAnotherListenerNeverMatch();
    void sendToClientResults_data();
    void sendToClientResults();
    void peerLeaves_data();
    void peerLeaves();
    void portChangeKeepsOpenConnections();
    void writingTheSamePortChangesNothing();
    void portBelowOneListensOnPortOne_data();
    void portBelowOneListensOnPortOne();
    void takenPortLeavesTheListenerSilent();
    void aPortWithOnlyClosedConnectionsCanBeListenedOnAgain();
    void waitSeconds_data();
    void waitSeconds();
    void answerArchiveSizedSendReachesASlowReader();
    void halfClosedPeerStillGetsWhatWasQueued();
    void handlersMayChangeThePortOrDestroyTheListener_data();
    void handlersMayChangeThePortOrDestroyTheListener();
    void destructionClosesEverythingSilently();
    void aFullDescriptorTableNeitherSpinsNorLosesConnections();
    void allowedPeers_data();
    void allowedPeers();
    void connectionsWaitingBeforeTheFilterIsSetAreJudgedByIt();
    void aBurstOfRefusedConnectionsIsTakenInTurns();
    void aRoomOfCollectorsSharesOneBudgetPerTurn();
    void aBurstOfConnectionsIsAcceptedInTurns_data();
    void aBurstOfConnectionsIsAcceptedInTurns();
};

void TcpListenerTest::identitiesNameThePeer_data() {
    QTest::addColumn<QByteArray>("from");
    QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1");
    QTest::newRow("127.0.0.7") << QByteArray("127.0.0.7");
}

void TcpListenerTest::identitiesNameThePeer() {
    QFETCH(QByteArray, from);
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    // Two connections from the same computer differ in the port.
    peer::Fd first = peer::connectTo("127.0.0.1", portOf(listener), from.constData());
    peer::Fd second = peer::connectTo("127.0.0.1", portOf(listener), from.constData());
    QVERIFY(first.valid() && second.valid());
    QVERIFY(recorder.waitForCount(2));
    const std::vector<std::string> expected{"entered " + peer::localIdentity(first.get()),
                                            "entered " + peer::localIdentity(second.get())};
    QCOMPARE(recorder.events, expected);
    QVERIFY(expected[0].starts_with("entered " + from.toStdString() + ":"));
}

void TcpListenerTest::enteredComesBeforeTheFirstData() {
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    // Connected and written before the listener's notifications run at all.
    peer::Fd far = peer::connectTo("127.0.0.1", portOf(listener));
    QVERIFY(peer::writeAll(far.get(), "hi"));
    QVERIFY(recorder.waitForCount(2));
    const std::string id = peer::localIdentity(far.get());
    QCOMPARE(recorder.events, (std::vector<std::string>{"entered " + id, "data " + id + " hi"}));
}

void TcpListenerTest::enteredHandlerCanSendAtOnce() {
    TcpListener listener(peer::freePort());
    listener.bind(TcpListener::ClientEntered, [&] {
        QVERIFY(listener.sendToClient(listener.currentClient(), Text("archive")));
    });
    peer::Fd far = peer::connectTo("127.0.0.1", portOf(listener));
    std::string wire;
    QVERIFY(peer::readWhileLooping(far.get(), wire, 7));
    QCOMPARE(wire, std::string("archive"));
}

void TcpListenerTest::currentClientIsEmptyOutsideItsOwnEvents() {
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
    QVERIFY(recorder.waitForCount(1));
    QVERIFY(QTest::qWaitFor([&] { return seen.size() >= 2; }, kWaitMs));
    for (const Text& client : seen) QVERIFY(client.empty());
    QVERIFY(mine.currentClient().empty());
    QVERIFY(!mine.sendToClient(mine.currentClient(), Text("x")));
}

void TcpListenerTest::aHandlerRunningANestedLoopKeepsItsClient() {
    TcpListener listener(peer::freePort());
    std::vector<std::string> seen;
    peer::Fd second;
    listener.bind(TcpListener::ClientEntered, [&] {
        seen.push_back(listener.currentClient().bytes());
        if (seen.size() > 1) return;
        second = peer::connectTo("127.0.0.1", portOf(listener));
        QVERIFY(QTest::qWaitFor([&] { return seen.size() > 1; }, kWaitMs));
        seen.push_back(listener.currentClient().bytes());
    });
    peer::Fd first = peer::connectTo("127.0.0.1", portOf(listener));
    QVERIFY(QTest::qWaitFor([&] { return seen.size() >= 3; }, kWaitMs));
    const std::string one = peer::localIdentity(first.get());
    QCOMPARE(seen, (std::vector<std::string>{one, peer::localIdentity(second.get()), one}));
    QVERIFY(listener.currentClient().empty());
}

void TcpListenerTest::identitiesOfAnotherListenerNeverMatch() {
    OnePeer first, second;
    QVERIFY(first.connect() && second.connect());
    QVERIFY(!second.listener.sendToClient(first.id, Text("wrong")));
    QVERIFY(first.listener.sendToClient(first.id, Text("right")));
    std::string wire;
    QVERIFY(peer::readWhileLooping(first.far.get(), wire, 5));
    QCOMPARE(wire, std::string("right"));
    settle();
    std::string elsewhere;
    peer::readNow(second.far.get(), elsewhere);
    QCOMPARE(elsewhere, std::string());
}

void TcpListenerTest::sendToClientResults_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("expected");
    QTest::newRow("known client") << "known" << QByteArray("ab") << true;
    QTest::newRow("known client, empty bytes") << "known" << QByteArray() << true;
    QTest::newRow("empty client") << "" << QByteArray("ab") << false;
    QTest::newRow("unknown client") << "127.0.0.1:1" << QByteArray("ab") << false;
}

void TcpListenerTest::sendToClientResults() {
    QFETCH(QString, client);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, expected);
    OnePeer one;
    QVERIFY(one.connect());
    const Text name = client == "known" ? one.id : Text(client.toStdString());
    QCOMPARE(one.listener.sendToClient(name, std::string_view(bytes.constData(), bytes.size())),
             expected);
    settle();
    std::string wire;
    peer::readNow(one.far.get(), wire);
    QCOMPARE(QByteArray::fromStdString(wire), expected ? bytes : QByteArray());
}

void TcpListenerTest::peerLeaves_data() {
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<bool>("reset");
    QTest::newRow("connect and close at once") << QByteArray() << false;
    QTest::newRow("write and close") << QByteArray("last") << false;
    // Reset once accepted: one reset while still waiting to be accepted has no peer address
    // left to name it, and is closed without any event.
    QTest::newRow("reset") << QByteArray() << true;
}

void TcpListenerTest::peerLeaves() {
    QFETCH(QByteArray, written);
    QFETCH(bool, reset);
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
    if (!written.isEmpty()) QVERIFY(peer::writeAll(far.get(), written.toStdString()));
    if (reset) {
        QVERIFY(recorder.waitForCount(1));
        peer::resetConnection(far);
    } else {
        far.reset();
    }
    QVERIFY(QTest::qWaitFor([&] { return recorder.left > 0; }, kWaitMs));
    settle();
    std::vector<std::string> expected{"entered " + id};
    if (!written.isEmpty()) expected.push_back("data " + id + " " + written.toStdString());
    expected.push_back("left " + id);
    QCOMPARE(recorder.events, expected);
    QVERIFY(!sendDuringLeft);
    QVERIFY(!listener.sendToClient(Text(id), Text("x")));
    QVERIFY(listener.currentClient().empty());
}

void TcpListenerTest::portChangeKeepsOpenConnections() {
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    const std::uint16_t before = portOf(listener);
    peer::Fd old = peer::connectTo("127.0.0.1", before);
    QVERIFY(recorder.waitForCount(1));

    const std::uint16_t after = peer::freePort();
    listener.setPort(after);
    QCOMPARE(listener.port(), int(after));
    QVERIFY(!peer::connectTo("127.0.0.1", before).valid());
    peer::Fd fresh = peer::connectTo("127.0.0.1", after);
    QVERIFY(fresh.valid());
    QVERIFY(recorder.waitForCount(2));
    QVERIFY(peer::writeAll(old.get(), "still"));
    QVERIFY(recorder.waitForCount(3));
    const std::string oldId = peer::localIdentity(old.get());
    const std::string freshId = peer::localIdentity(fresh.get());
    QCOMPARE(recorder.events, (std::vector<std::string>{"entered " + oldId, "entered " + freshId,
                                                        "data " + oldId + " still"}));
    QVERIFY(listener.sendToClient(Text(oldId), Text("kept")));
}

void TcpListenerTest::writingTheSamePortChangesNothing() {
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    // Waiting in the accept queue: listening anew would lose it.
    peer::Fd waiting = peer::connectTo("127.0.0.1", portOf(listener));
    listener.setPort(listener.port());
    QVERIFY(recorder.waitForCount(1));
    QCOMPARE(recorder.events[0], "entered " + peer::localIdentity(waiting.get()));
}

void TcpListenerTest::portBelowOneListensOnPortOne_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("throughSetPort");
    QTest::newRow("built with 0") << 0 << false;
    QTest::newRow("port set to -3") << -3 << true;
}

void TcpListenerTest::portBelowOneListensOnPortOne() {
    QFETCH(int, port);
    QFETCH(bool, throughSetPort);
    if (!peer::listenOn("127.0.0.1", 1).valid()) QSKIP("port 1 can't be bound here (needs root)");
    auto listener = std::make_unique<TcpListener>(throughSetPort ? peer::freePort() : port);
    if (throughSetPort) listener->setPort(port);
    QCOMPARE(listener->port(), 1);
    Recorder recorder;
    recorder.attach(*listener);
    peer::Fd far = peer::connectTo("127.0.0.1", 1);
    QVERIFY(far.valid());
    QVERIFY(recorder.waitForCount(1));
}

void TcpListenerTest::takenPortLeavesTheListenerSilent() {
    peer::Fd holder = peer::listenOn("0.0.0.0");
    const std::uint16_t taken = peer::localPort(holder.get());
    peer::LogCapture log("port " + QByteArray::number(taken));
    TcpListener listener(taken);
    QCOMPARE(listener.port(), int(taken));
    Recorder recorder;
    recorder.attach(listener);
    peer::Fd far = peer::connectTo("127.0.0.1", taken);
    QVERIFY(far.valid());
    peer::Fd accepted = peer::acceptOne(holder.get());
    QVERIFY(accepted.valid());
    settle();
    QCOMPARE(recorder.events, std::vector<std::string>());
    QVERIFY(!listener.sendToClient(Text(peer::localIdentity(far.get())), Text("x")));
    QCOMPARE(log.lines, QByteArrayList{"net: port " + QByteArray::number(taken) +
                                       " cannot be listened on: Address already in use; trying "
                                       "again every 2 s (attempt 1)"});

    // The other program lets the port go: the listener takes it at its next try, and a peer that
    // connects then raises the events as on a port that was free from the start. (Reset, so
    // that its connection leaves nothing in TIME_WAIT on the port, which the system would
    // keep for a minute for a program that did not listen with SO_REUSEADDR.)
    peer::resetConnection(accepted);
    holder.reset();
    far.reset();
    QTRY_VERIFY_WITH_TIMEOUT(log.with("listening on port").size() == 1, 5000);
    QVERIFY2(log.lines.last().startsWith("net: listening on port " + QByteArray::number(taken) +
                                         ", after ") &&
                 log.lines.last().endsWith(" failed attempts"),
             log.lines.last().constData());
    peer::Fd late = peer::connectTo("127.0.0.1", taken);
    QVERIFY(late.valid());
    QVERIFY(recorder.waitForCount(1));
    QVERIFY(listener.sendToClient(Text(peer::localIdentity(late.get())), Text("answers")));
    std::string got;
    QVERIFY(peer::readWhileLooping(late.get(), got, 7));
    QCOMPARE(got, std::string("answers"));
}

void TcpListenerTest::aPortWithOnlyClosedConnectionsCanBeListenedOnAgain() {
    // A client started again while its last run's connections linger in TIME_WAIT (the
    // listener closed them first) must listen, or the invigilator can't collect the answers.
    const std::uint16_t port = peer::freePort();
    peer::Fd before;
    {
        TcpListener listener(port);
        Recorder recorder;
        recorder.attach(listener);
        before = peer::connectTo("127.0.0.1", port);
        QVERIFY(recorder.waitForCount(1));
    }
    std::string wire;
    QVERIFY(peer::readToEnd(before.get(), wire));
    before.reset();

    TcpListener again(port);
    Recorder recorder;
    recorder.attach(again);
    peer::Fd far = peer::connectTo("127.0.0.1", port);
    QVERIFY(far.valid());
    QVERIFY(recorder.waitForCount(1));
    QCOMPARE(recorder.events[0], "entered " + peer::localIdentity(far.get()));
}

void TcpListenerTest::waitSeconds_data() {
    QTest::addColumn<bool>("bufferFull");
    QTest::addColumn<int>("waitSeconds");  // -2: not given
    QTest::addColumn<bool>("expected");
    QTest::newRow("writable, wait 0") << false << 0 << true;
    QTest::newRow("writable, wait 1") << false << 1 << true;
    QTest::newRow("full, wait 0") << true << 0 << false;
    QTest::newRow("full, negative wait") << true << -1 << true;
    QTest::newRow("full, not given") << true << -2 << true;
}

void TcpListenerTest::waitSeconds() {
    QFETCH(bool, bufferFull);
    QFETCH(int, waitSeconds);
    QFETCH(bool, expected);
    OnePeer one;
    QVERIFY(one.connect());
    std::string sent;
    if (bufferFull) {
        sent = peer::pattern(16 * 1024 * 1024);
        QVERIFY(one.listener.sendToClient(one.id, std::string_view(sent)));
    }
    const std::optional<std::int32_t> wait =
        waitSeconds == -2 ? std::nullopt : std::optional<std::int32_t>(waitSeconds);
    QCOMPARE(one.listener.sendToClient(one.id, Text("end"), wait), expected);
    if (expected) sent += "end";
    std::string wire;
    QVERIFY(peer::readWhileLooping(one.far.get(), wire, sent.size()));
    QVERIFY(wire == sent);
}

void TcpListenerTest::answerArchiveSizedSendReachesASlowReader() {
    OnePeer one;
    QVERIFY(one.connect());
    const std::string archive = peer::pattern(200 * 1000 * 1000);
    peer::SlowReader reader(std::move(one.far), archive.size(), 256 * 1024, 1);
    int ticks = 0;
    exam::IntervalTimer timer(10);
    timer.bind(exam::IntervalTimer::Tick, [&] { ++ticks; });
    QVERIFY(one.listener.sendToClient(one.id, std::string_view(archive)));
    // The call came back long before a slow reader could have taken it all.
    QVERIFY(reader.received() < archive.size());
    QVERIFY(QTest::qWaitFor([&] { return reader.finished(); }, 120000));
    QCOMPARE(reader.received(), archive.size());
    QVERIFY(reader.identical());
    QVERIFY(ticks >= 3);
}

void TcpListenerTest::halfClosedPeerStillGetsWhatWasQueued() {
    TcpListener listener(peer::freePort());
    const std::string archive = peer::pattern(16 * 1024 * 1024);
    Recorder recorder;
    recorder.attach(listener);
    listener.bind(TcpListener::ClientEntered, [&] {
        QVERIFY(listener.sendToClient(listener.currentClient(), std::string_view(archive)));
    });
    peer::Fd far = peer::connectTo("127.0.0.1", portOf(listener));
    // Done sending, still reading.
    ::shutdown(far.get(), SHUT_WR);
    QVERIFY(QTest::qWaitFor([&] { return recorder.left > 0; }, kWaitMs));
    std::string wire;
    QVERIFY(QTest::qWaitFor([&] { return peer::readNow(far.get(), wire); }, kWaitMs));
    QVERIFY(wire == archive);
}

void TcpListenerTest::handlersMayChangeThePortOrDestroyTheListener_data() {
    QTest::addColumn<int>("event");
    QTest::addColumn<QString>("action");
    QTest::newRow("port change in ClientEntered") << int(TcpListener::ClientEntered) << "port";
    QTest::newRow("destroy in ClientEntered") << int(TcpListener::ClientEntered) << "destroy";
    QTest::newRow("destroy in DataArrival") << int(TcpListener::DataArrival) << "destroy";
    QTest::newRow("destroy in ClientLeft") << int(TcpListener::ClientLeft) << "destroy";
}

void TcpListenerTest::handlersMayChangeThePortOrDestroyTheListener() {
    QFETCH(int, event);
    QFETCH(QString, action);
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
    QVERIFY(peer::writeAll(one.get(), "x"));
    one.reset();
    QVERIFY(QTest::qWaitFor([&] { return handled > 0; }, kWaitMs));
    settle();
    QCOMPARE(handled, 1);
    if (action == "port") {
        QVERIFY(!peer::connectTo("127.0.0.1", first).valid());
        QVERIFY(peer::connectTo("127.0.0.1", second).valid());
    } else {
        QVERIFY(!listener);
        std::string wire;
        QVERIFY(peer::readToEnd(two.get(), wire));
    }
}

void TcpListenerTest::destructionClosesEverythingSilently() {
    Recorder recorder;
    const std::uint16_t port = peer::freePort();
    peer::Fd one, two;
    {
        TcpListener listener(port);
        recorder.attach(listener);
        one = peer::connectTo("127.0.0.1", port);
        two = peer::connectTo("127.0.0.1", port);
        QVERIFY(recorder.waitForCount(2));
        QVERIFY(peer::writeAll(one.get(), "unread"));
    }
    std::string wire;
    QVERIFY(peer::readToEnd(one.get(), wire));
    QVERIFY(peer::readToEnd(two.get(), wire));
    settle();
    QCOMPARE(recorder.events.size(), std::size_t(2));
    // The listening socket is gone as well.
    QVERIFY(!peer::connectTo("127.0.0.1", port).valid());
}

void TcpListenerTest::aFullDescriptorTableNeitherSpinsNorLosesConnections() {
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    // The peers' sockets exist before the table fills; connecting them needs no descriptor.
    std::vector<peer::Fd> peers;
    for (int i = 0; i < 3; ++i) {
        peers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<peer::Fd> filler;
    for (int fd = ::dup(peers[0].get()); fd >= 0; fd = ::dup(peers[0].get())) {
        filler.emplace_back(fd);
    }
    QVERIFY(errno == EMFILE);
    const sockaddr_in to = peer::address("127.0.0.1", portOf(listener));
    for (const peer::Fd& fd : peers) {
        QCOMPARE(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    }
    int notifications = 0;
    {
        NotificationCounter counter;
        settle();
        notifications = counter.count;
    }
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // A pending connection that can't be taken yet must not make the loop spin; a handful of
    // retries is fine, a notification per loop turn is not.
    QVERIFY2(notifications < 1000, qPrintable(QString::number(notifications)));
    QVERIFY(recorder.waitForCount(3));
    for (std::size_t i = 0; i < peers.size(); ++i) {
        QCOMPARE(recorder.events[i], "entered " + peer::localIdentity(peers[i].get()));
    }
}

void TcpListenerTest::allowedPeers_data() {
    QTest::addColumn<QByteArray>("allow");
    QTest::addColumn<QByteArrayList>("allowed");  // source addresses whose connections are kept
    QTest::addColumn<QByteArrayList>("refused");
    QTest::newRow("one address") << QByteArray("127.0.0.2") << QByteArrayList{"127.0.0.2"}
                                 << QByteArrayList{"127.0.0.3", "127.0.0.1"};
    QTest::newRow("a /32") << QByteArray("127.0.0.2/32") << QByteArrayList{"127.0.0.2"}
                           << QByteArrayList{"127.0.0.3"};
    QTest::newRow("ranges") << QByteArray("10.0.8.0/24, 127.0.1.0/24 127.0.0.2")
                            << QByteArrayList{"127.0.1.9", "127.0.0.2", "127.0.1.200"}
                            << QByteArrayList{"127.0.2.9", "127.0.0.1"};
    QTest::newRow("empty: everyone") << QByteArray("") << QByteArrayList{"127.0.0.2", "127.0.0.3"}
                                     << QByteArrayList{};
    QTest::newRow("unreadable: no one") << QByteArray("192.168.1")
                                        << QByteArrayList{} << QByteArrayList{"127.0.0.2", "127.0.0.1"};
}

void TcpListenerTest::allowedPeers() {
    QFETCH(QByteArray, allow);
    QFETCH(QByteArrayList, allowed);
    QFETCH(QByteArrayList, refused);
    peer::LogCapture log("refused");
    TcpListener listener(peer::freePort());
    listener.setAllowedPeers(AddressFilter::parse(allow.toStdString()));
    Recorder recorder;
    recorder.attach(listener);
    // Refused peers first: once the allowed ones have entered, the refused ones have been taken.
    // Each refused peer has sent something, which the listener must not read.
    std::vector<peer::Fd> far;
    for (const QByteArray& from : refused) {
        far.push_back(peer::connectTo("127.0.0.1", portOf(listener), from.constData()));
        QVERIFY(far.back().valid());
        QVERIFY(peer::writeAll(far.back().get(), "finish"));
    }
    QByteArrayList expectedLog;
    std::vector<std::string> expected;
    for (const peer::Fd& fd : far) {
        expectedLog.append(QByteArray::fromStdString(
            "net: connection from " + peer::localIdentity(fd.get()) + " to port " +
            std::to_string(listener.port()) + " refused (" +
            (allowed.isEmpty() ? "the allow list is unreadable" : "not on the allow list") + ")"));
    }
    for (const QByteArray& from : allowed) {
        peer::Fd fd = peer::connectTo("127.0.0.1", portOf(listener), from.constData());
        QVERIFY(fd.valid());
        expected.push_back("entered " + peer::localIdentity(fd.get()));
        far.push_back(std::move(fd));
    }
    for (std::size_t i = 0; i < std::size_t(refused.size()); ++i) {
        std::string received;
        QVERIFY(closedByListener(far[i].get(), received));
        QCOMPARE(received, std::string());
    }
    QVERIFY(recorder.waitForCount(expected.size()));
    // What a refused peer sent raises nothing, not even after the allowed peers' data.
    for (std::size_t i = refused.size(); i < far.size(); ++i) {
        QVERIFY(peer::writeAll(far[i].get(), "x"));
        expected.push_back("data " + peer::localIdentity(far[i].get()) + " x");
    }
    QVERIFY(recorder.waitForCount(expected.size()));
    QCOMPARE(recorder.events, expected);
    QCOMPARE(log.lines, expectedLog);
    // Allowed connections are open and can be sent to.
    for (std::size_t i = refused.size(); i < far.size(); ++i) {
        QVERIFY(listener.sendToClient(Text(peer::localIdentity(far[i].get())), std::string_view("ok")));
        std::string wire;
        QVERIFY(peer::readWhileLooping(far[i].get(), wire, 2));
        QCOMPARE(wire, std::string("ok"));
    }
}

void TcpListenerTest::connectionsWaitingBeforeTheFilterIsSetAreJudgedByIt() {
    // Connections the system completed while the listener had no filter yet wait in its queue
    // until the loop runs: the filter set before then decides about them.
    peer::LogCapture log("refused");
    TcpListener listener(peer::freePort());
    Recorder recorder;
    recorder.attach(listener);
    peer::Fd early = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.3");
    peer::Fd welcome = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.2");
    QVERIFY(early.valid() && welcome.valid());
    listener.setAllowedPeers(AddressFilter::parse("127.0.0.2"));
    std::string received;
    QVERIFY(closedByListener(early.get(), received));
    QVERIFY(recorder.waitForCount(1));
    QCOMPARE(recorder.events,
             std::vector<std::string>{"entered " + peer::localIdentity(welcome.get())});
    QCOMPARE(log.lines.size(), 1);
    QVERIFY(log.lines[0].contains(QByteArray::fromStdString(peer::localIdentity(early.get()))));

    // Set again later, the filter judges new connections only: the open one stays.
    listener.setAllowedPeers(AddressFilter::parse("127.0.0.3"));
    peer::Fd late = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.3");
    QVERIFY(recorder.waitForCount(2));
    QCOMPARE(recorder.events.back(), "entered " + peer::localIdentity(late.get()));
    QVERIFY(listener.sendToClient(Text(peer::localIdentity(welcome.get())), std::string_view("still")));
    std::string wire;
    QVERIFY(peer::readWhileLooping(welcome.get(), wire, 5));
    QCOMPARE(wire, std::string("still"));

    // A port change keeps the filter.
    listener.setPort(peer::freePort());
    peer::Fd moved = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.2");
    QVERIFY(moved.valid());
    QVERIFY(closedByListener(moved.get(), received));
    QCOMPARE(recorder.events.size(), std::size_t(2));
}

void TcpListenerTest::aBurstOfRefusedConnectionsIsTakenInTurns() {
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
        QVERIFY(refused.back().valid());
    }
    peer::Fd allowed = peer::connectTo("127.0.0.1", portOf(listener), "127.0.0.2");
    QVERIFY(allowed.valid());
    QVERIFY(recorder.waitForCount(1));
    QCOMPARE(recorder.events,
             std::vector<std::string>{"entered " + peer::localIdentity(allowed.get())});
    for (peer::Fd& fd : refused) {
        std::string received;
        QVERIFY(closedByListener(fd.get(), received));
    }
    QCOMPARE(log.lines.size(), 200);
}

// Forty collectors that never read take a 16 MB archive. However many there are, one turn of the
// loop writes at most the turn's budget to all of them together, and the round serves them in
// turn: at most a piece each in a turn, and a collector whose socket can take more waits for at
// most one piece to each of the others. Counted by the kernel, turn by turn, for as long as none
// of them can be full (each takes about 3.9 MB here).
void TcpListenerTest::aRoomOfCollectorsSharesOneBudgetPerTurn() {
    constexpr std::size_t kRoom = 40;
    constexpr std::uint64_t kFarFromFull = 2 << 20;
    TcpListener listener(peer::freePort());
    const std::uint16_t port = portOf(listener);
    const auto archive = std::make_shared<const Bytes>(peer::pattern(16 << 20));
    listener.bind(TcpListener::ClientEntered, [&] {
        QVERIFY(listener.sendToClient(listener.currentClient(), archive));
    });
    std::vector<peer::Fd> room;
    for (std::size_t i = 0; i < kRoom; ++i) {
        room.push_back(peer::connectTo("127.0.0.1", port));
        QVERIFY(room.back().valid());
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
    QVERIFY(QTest::qWaitFor([&] { return !farFromFull; }, 60000));
    qInfo("over %d turns: largest turn %llu bytes, largest share of one collector in a turn %llu, "
          "most bytes to the others while one could take more and waited %llu",
          turnsObserved, static_cast<unsigned long long>(largestTurn),
          static_cast<unsigned long long>(largestShare), static_cast<unsigned long long>(longestWait));
    QVERIFY(largestTurn <= TurnBudget::kBytes);
    QVERIFY(largestShare <= StreamConnection::kPiece);
    QVERIFY(longestWait <= (kRoom - 1) * StreamConnection::kPiece);
    QVERIFY(turnsObserved >= 5);
}

void TcpListenerTest::aBurstOfConnectionsIsAcceptedInTurns_data() {
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("handlerMs");  // how long each ClientEntered handler takes
    QTest::addColumn<int>("mostPerTurn");
    QTest::newRow("300 connections, quick handlers: at most 64 a turn") << 300 << 0 << 64;
    // Longer than the turn's time: the first of a turn is always taken, no second one.
    QTest::newRow("8 connections, handlers longer than a turn's time: one a turn")
        << 8 << int(TurnBudget::kTime.count()) + 2 << 1;
}

// Connections that arrived together are taken over several turns of the loop, so that a burst
// of them, and the handlers they raise, leave room for the window's timers in between.
void TcpListenerTest::aBurstOfConnectionsIsAcceptedInTurns() {
    QFETCH(int, connections);
    QFETCH(int, handlerMs);
    QFETCH(int, mostPerTurn);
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
        QVERIFY(burst.back().valid());
    }
    peer::EveryTurn count([&] { ++turn; });
    QVERIFY(QTest::qWaitFor([&] { return entered == connections; }, kWaitMs));
    int most = 0;
    for (const auto& [t, n] : enteredInTurn) most = std::max(most, n);
    QCOMPARE(most, mostPerTurn);
}

QTEST_GUILESS_MAIN(TcpListenerTest)
#include "TcpListenerTest.moc"
