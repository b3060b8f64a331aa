#include "net/TurnBudget.h"

#include <algorithm>

#include "core/EventLoop.h"
#include "net/StreamConnection.h"

namespace exam {

TurnBudget& TurnBudget::instance() {
    // Never destroyed: connections closed during shut-down, after main, still leave the round.
    static TurnBudget* const budget = new TurnBudget;
    return *budget;
}

TurnBudget::TurnBudget() = default;

void TurnBudget::wrote(std::size_t bytes) {
    bytes_ += bytes;
    if (bytes > 0) endTurnLater();
}

TurnBudget::Work::Work() : begun_(std::chrono::steady_clock::now()) {}

TurnBudget::Work::~Work() {
    TurnBudget& budget = instance();
    budget.time_ += std::chrono::steady_clock::now() - begun_;
    budget.endTurnLater();
}

bool TurnBudget::Work::timeLeft() const {
    return instance().time_ + (std::chrono::steady_clock::now() - begun_) < kTime;
}

void TurnBudget::join(StreamConnection& connection, std::uint64_t servedInPass) {
    (servedInPass == pass_ ? served_ : round_).push_back(&connection);
    endTurnLater();
}

void TurnBudget::leave(StreamConnection& connection) {
    for (auto* queue : {&round_, &served_}) {
        const auto found = std::find(queue->begin(), queue->end(), &connection);
        if (found != queue->end()) queue->erase(found);
    }
}

void TurnBudget::endTurnLater() {
    // A posted task runs after the notifications of the turn that posted it; one that posts
    // itself again runs once in each later turn, so the round goes on by itself, never waiting
    // for a socket to say it is writable (on Windows it would not say so again).
    if (turnEndPosted_ || serving_) return;
    turnEndPosted_ = true;
    eventLoop().post([this] {
        turnEndPosted_ = false;
        serveRound();
    });
}

void TurnBudget::serveRound() {
    // The round's own work ends this turn; whether another turn is needed is decided below.
    serving_ = true;
    {
        Work work;
        // At least one piece per turn, so the round moves on however long the turn's
        // notifications took; never more bytes than the budget.
        bool first = true;
        while (bytesLeft() > 0 && (first || work.timeLeft())) {
            if (round_.empty()) {
                if (served_.empty()) break;
                round_.swap(served_);
                ++pass_;
            }
            first = false;
            StreamConnection& connection = *round_.front();
            round_.pop_front();
            std::size_t written = 0;
            const StreamConnection::Served served =
                connection.serve(std::min(StreamConnection::kPiece, bytesLeft()), pass_, written);
            bytes_ += written;
            if (served == StreamConnection::Served::More) {
                served_.push_back(&connection);
            } else if (served == StreamConnection::Served::Done) {
                connection.queueDone();  // may end the connection: not touched afterwards
            }
        }
    }
    // The turn is over; the next one starts with the whole budget.
    bytes_ = 0;
    time_ = {};
    ++turn_;
    serving_ = false;
    if (!round_.empty() || !served_.empty()) endTurnLater();
}

}  // namespace exam
