#include "clock/IntervalTimer.h"

#include <QTimer>

#include <chrono>

#include "core/Log.h"

namespace exam {
namespace {

// A tick this much later than due is logged: the loop was held up (a long handler, a machine
// that stood still), and the examinee's clock lost that time.
constexpr auto kLateTick = std::chrono::seconds(1);

}  // namespace


struct IntervalTimer::Impl {
    std::int32_t period = 0;
    Handler tick;
    std::unique_ptr<QTimer> timer;
    std::unique_ptr<QTimer> first;  // the first tick, when its phase is chosen
    int ticking = 0;  // tick handlers on the stack
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::chrono::steady_clock::time_point due;  // when the next tick falls due

    ~Impl() {
        *alive = false;
        timer->stop();
        first->stop();
        // Destroyed from inside its own tick: the timer is still delivering that tick.
        if (ticking > 0) {
            QObject::disconnect(timer.get(), nullptr, nullptr, nullptr);
            timer.release()->deleteLater();
            QObject::disconnect(first.get(), nullptr, nullptr, nullptr);
            first.release()->deleteLater();
        }
    }

    void onTimeout() {
        const auto now = std::chrono::steady_clock::now();
        if (now - due > kLateTick) {
            logf("clock", "a tick of a %d ms timer came %lld ms late; the ticks due meanwhile "
                 "are merged into this one", static_cast<int>(period),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - due).count()));
        }
        // As the timer schedules itself: one period on, or one period from now after a tick
        // that came late, since ticks missed meanwhile are not made up.
        due += std::chrono::milliseconds(period);
        if (due < now) due = now + std::chrono::milliseconds(period);
        const std::shared_ptr<bool> stillAlive = alive;
        const Handler handler = tick;  // a copy: the handler may rebind itself
        ++ticking;
        if (handler) handler();
        if (*stillAlive) --ticking;
    }
};

IntervalTimer::IntervalTimer(std::int32_t period) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    // Qt's own timer merges expiries that fall due while the thread is busy into one timeout
    // and re-anchors its schedule to it, which is exactly the tick rule; PreciseTimer keeps
    // it from drifting late.
    d.timer = std::make_unique<QTimer>();
    d.timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(d.timer.get(), &QTimer::timeout, [&d] { d.onTimeout(); });
    d.first = std::make_unique<QTimer>();
    d.first->setTimerType(Qt::PreciseTimer);
    d.first->setSingleShot(true);
    // The first tick starts the period's timer, so the ticks after it keep its phase.
    QObject::connect(d.first.get(), &QTimer::timeout, [&d] {
        d.timer->start(d.period);
        d.onTimeout();
    });
    setPeriod(period);
}

IntervalTimer::~IntervalTimer() = default;

void IntervalTimer::bind(Event, Handler handler) { impl_->tick = std::move(handler); }

std::int32_t IntervalTimer::period() const { return impl_->period; }

void IntervalTimer::setPeriod(std::int32_t period) {
    setPeriod(period, std::chrono::milliseconds(period < 0 ? 0 : period));
}

void IntervalTimer::setPeriod(std::int32_t period, std::chrono::milliseconds firstTick) {
    Impl& d = *impl_;
    if (period < 0) period = 0;
    // QTimer restarts on any write, an equal one included; the same period keeps the phase.
    if (period == d.period) return;
    d.period = period;
    d.timer->stop();
    d.first->stop();
    if (period == 0) return;
    if (firstTick < std::chrono::milliseconds(0)) firstTick = std::chrono::milliseconds(0);
    d.due = std::chrono::steady_clock::now() + firstTick;
    if (firstTick == std::chrono::milliseconds(period)) {
        d.timer->start(period);
    } else {
        d.first->start(firstTick);
    }
}

}  // namespace exam
