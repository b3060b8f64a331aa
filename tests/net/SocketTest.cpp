// The platform socket layer's bounded connect: a refused connect fails at once, and one that
// the peer never answers gives up at its limit instead of the system's two minutes of retries.
#include "TestSupport.h"

#include "PlainPeer.h"
#include "net/Socket.h"

namespace sock = exam::socket;
using exam::test::eachRow;

TEST_CASE("connect failure") {

    struct Row {
        const char* name;
        bool answered;
        int error;
    };
    const Row rows[] = {
        {"refused", true, peer::refusedError()},
        {"never answered", false, peer::timedOutError()},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& answered = row.answered;
        const auto& error = row.error;
        std::uint16_t port = peer::freePort();
        // A listener whose accept queue is full drops further connection requests unanswered.
        peer::Fd listener;
        peer::Fd filler;
        if (!answered) {
            listener = peer::listenOn("127.0.0.9", 0, 0);
            port = peer::localPort(listener.get());
            filler = peer::connectTo("127.0.0.9", port);
            REQUIRE(filler.valid());
        }
        const auto address = sock::resolveIpv4(answered ? "127.0.0.1" : "127.0.0.9");
        REQUIRE(address);
        int failure = 0;
        const sock::Handle handle =
            sock::connectTo({*address, port}, std::chrono::milliseconds(300), &failure);
        REQUIRE(handle == sock::kNoHandle);
        REQUIRE(failure == error);
    });
}

