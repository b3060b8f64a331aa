#include "clock/IntervalTimer.h"

#include <chrono>

#include "core/EventLoop.h"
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
    std::unique_ptr<EventLoop::Timer> timer;
    std::unique_ptr<EventLoop::Timer> first;  // the first tick, when its phase is chosen
    std::chrono::steady_clock::time_point due;  // when the next tick falls due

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
        // A copy: the handler may rebind itself, or destroy this timer with its window (the
        // loop's timers may be ended from inside their own callback).
        const Handler handler = tick;
        if (handler) handler();
    }
};

IntervalTimer::IntervalTimer(std::int32_t period) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    // The loop's repeating timer merges expiries that fall due while the thread is busy into
    // one call and re-anchors its schedule to it, which is exactly the tick rule.
    d.timer = eventLoop().makeTimer([&d] { d.onTimeout(); });
    // The first tick starts the period's timer, so the ticks after it keep its phase.
    d.first = eventLoop().makeTimer([&d] {
        d.timer->start(std::chrono::milliseconds(d.period), EventLoop::TimerKind::Repeating);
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
    // The loop's timer restarts on any start, an equal one included; the same period keeps the
    // phase.
    if (period == d.period) return;
    d.period = period;
    d.timer->stop();
    d.first->stop();
    if (period == 0) return;
    if (firstTick < std::chrono::milliseconds(0)) firstTick = std::chrono::milliseconds(0);
    d.due = std::chrono::steady_clock::now() + firstTick;
    if (firstTick == std::chrono::milliseconds(period)) {
        d.timer->start(std::chrono::milliseconds(period), EventLoop::TimerKind::Repeating);
    } else {
        d.first->start(firstTick, EventLoop::TimerKind::SingleShot);
    }
}

}  // namespace exam
