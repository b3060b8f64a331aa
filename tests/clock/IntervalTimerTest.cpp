// The interval timer's period rules, checked by the order in which it ticks against a reference
// timer started at a known moment, so that no assertion depends on how late a tick comes.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "clock/IntervalTimer.h"
#include "core/EventLoop.h"

using exam::IntervalTimer;
using namespace exam::test;
using Clock = std::chrono::steady_clock;
using Order = std::vector<std::string>;

namespace {

constexpr std::chrono::milliseconds kWait{10000};

// Runs actions once, a given time after now, on the UI thread, for as long as it exists.
class Later {
public:
    void operator()(int ms, std::function<void()> action) {
        timers_.push_back(exam::eventLoop().makeTimer(std::move(action)));
        timers_.back()->start(std::chrono::milliseconds(ms), exam::EventLoop::TimerKind::SingleShot);
    }

private:
    std::vector<std::unique_ptr<exam::EventLoop::Timer>> timers_;
};

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST_CASE("writes during a run") {
    struct Row {
        const char* name;
        std::vector<int> writes;
        bool keepsPhase;
    };
    const Row rows[] = {
        {"equal write keeps the phase", {1000}, true},
        {"0 then 1000 restarts", {0, 1000}, false},
        {"a new value restarts", {999}, false},
        {"-5 then 1000 restarts", {-5, 1000}, false},
    };
    // `timer` runs from t0, `reference` from a moment t1 between t0 and the writes, both at
    // 1000 ms. Kept phase: timer is due at t0 + 1000, before reference. Restarted: at the
    // write + its period, after reference.
    eachRow(rows, [](const Row& row) {
    const auto& writes = row.writes;
    const bool keepsPhase = row.keepsPhase;
    Later later;
    Order order;
    IntervalTimer timer(1000);
    timer.bind(IntervalTimer::Tick, [&] { order.push_back("timer"); });
    std::unique_ptr<IntervalTimer> reference;
    later(100, [&] {
        reference = std::make_unique<IntervalTimer>(1000);
        reference->bind(IntervalTimer::Tick, [&] { order.push_back("reference"); });
    });
    later(300, [&] {
        for (int period : writes) timer.setPeriod(period);
    });
    REQUIRE(waitFor([&] { return order.size() >= 2; }, kWait));
    REQUIRE(order.front() == (keepsPhase ? "timer" : "reference"));
    REQUIRE(timer.period() == writes.back());
    });
}

// The first tick after a chosen delay, then one every period: a 1000 ms timer whose first tick
// is 300 ms after the write ticks before a mark at 650 ms, and again only after a mark at
// 1150 ms. An equal write with another first tick changes nothing.
TEST_CASE("a chosen first tick keeps the period") {
    Later later;
    Order order;
    IntervalTimer timer;
    timer.bind(IntervalTimer::Tick, [&] { order.push_back("timer"); });
    timer.setPeriod(1000, std::chrono::milliseconds(300));
    later(650, [&] {
        order.push_back("650");
        timer.setPeriod(1000, std::chrono::milliseconds(10));
    });
    later(1150, [&] { order.push_back("1150"); });
    REQUIRE(waitFor([&] { return order.size() >= 4; }, kWait));
    REQUIRE(Order(order.begin(), order.begin() + 4) == Order{"timer", "650", "1150", "timer"});
    REQUIRE(timer.period() == 1000);
}

TEST_CASE("stopping writes") {
    struct Row {
        const char* name;
        int period;
        bool insideTick;
    };
    const Row rows[] = {{"0", 0, false}, {"-5", -5, false}, {"0 from its own tick", 0, true}};
    eachRow(rows, [](const Row& row) {
    const int period = row.period;
    const bool insideTick = row.insideTick;
    Later later;
    int ticks = 0;
    IntervalTimer timer(20);
    timer.bind(IntervalTimer::Tick, [&] {
        ++ticks;
        if (insideTick) timer.setPeriod(period);
    });
    if (insideTick) {
        REQUIRE(waitFor([&] { return ticks > 0; }, kWait));
    } else {
        timer.setPeriod(period);
    }
    REQUIRE(timer.period() == 0);
    const int stoppedAt = ticks;
    bool done = false;
    later(300, [&] { done = true; });
    REQUIRE(waitFor([&] { return done; }, kWait));
    REQUIRE(ticks == stoppedAt);
    REQUIRE(IntervalTimer(-5).period() == 0);
    });
}

TEST_CASE("a blocked thread yields one tick afterwards") {
    struct Row {
        const char* name;
        bool ownHandler;
    };
    const Row rows[] = {{"its own tick handler blocks", true}, {"another handler blocks", false}};
    // Five periods fall due while the thread is blocked; they come as one tick, and the next
    // one is a whole period after it, not a burst of make-up ticks.
    eachRow(rows, [](const Row& row) {
    const bool ownHandler = row.ownHandler;
    Later later;
    const Clock::time_point clock = Clock::now();
    std::vector<long long> ticks;
    long long unblockedAt = -1;
    const auto block = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        unblockedAt = msSince(clock);
    };
    IntervalTimer timer(1000);
    timer.bind(IntervalTimer::Tick, [&] {
        ticks.push_back(msSince(clock));
        if (ownHandler && ticks.size() == 1) block();
    });
    if (!ownHandler) later(1200, block);
    // ticks[0] comes before the block either way.
    const std::size_t tickBefore = 1;
    REQUIRE(waitFor([&] { return ticks.size() >= tickBefore + 2; }, kWait + std::chrono::seconds(5)));
    REQUIRE(unblockedAt >= 0);
    // ticks[tickBefore] is the merged one, the first after the block.
    REQUIRE(ticks[tickBefore] >= unblockedAt);
    INFO("ticks " << tickBefore << " and " << tickBefore + 1 << " came "
                  << ticks[tickBefore + 1] - ticks[tickBefore] << " ms apart");
    REQUIRE(ticks[tickBefore + 1] - ticks[tickBefore] >= 500);
    });
}

TEST_CASE("destroyed from its own tick") {
    Later later;
    int ticks = 0;
    auto timer = std::make_unique<IntervalTimer>(10);
    timer->bind(IntervalTimer::Tick, [&] {
        ++ticks;
        timer.reset();
    });
    REQUIRE(waitFor([&] { return !timer; }, kWait));
    bool done = false;
    later(100, [&] { done = true; });
    REQUIRE(waitFor([&] { return done; }, kWait));
    REQUIRE(ticks == 1);
}
