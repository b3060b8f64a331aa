#include "net/TurnBudget.h"

#include <QTimer>

#include <algorithm>

#include "net/StreamConnection.h"

namespace exam {

TurnBudget& TurnBudget::instance() {
    // Never destroyed: connections closed during shut-down, after main, still leave the round.
    static TurnBudget* const budget = new TurnBudget;
    return *budget;
}

TurnBudget::TurnBudget() : turnEnd_(std::make_unique<QTimer>()) {
    // A timer of no interval runs once in every turn of the loop, after the notifications that
    // were ready in that turn: the end of the turn.
    turnEnd_->setInterval(0);
    QObject::connect(turnEnd_.get(), &QTimer::timeout, [this] { serveRound(); });
}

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
    // Started only when idle: restarting would move it behind other timers of no interval.
    if (!turnEnd_->isActive()) turnEnd_->start();
}

void TurnBudget::serveRound() {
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
    if (round_.empty() && served_.empty()) turnEnd_->stop();
}

}  // namespace exam
