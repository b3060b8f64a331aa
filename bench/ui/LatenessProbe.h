// A 50 ms timer in the loop of a console benchmark, as the input lock runs after the end: each
// tick notes how much later than 50 ms after the tick before it came, and what the loop's thread
// did meanwhile by the kernel's account (/proc/thread-self/schedstat): how long it ran, and how
// long it was ready to run but waited for a CPU, which other processes of the machine take; and
// how long the host held the machine's virtual CPUs (steal, /proc/stat). Linux only, like the
// benchmarks that use it.
#pragma once

#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

constexpr double kPeriodMs = 50;

struct ThreadTimes {
    double ranMs = 0;     // on a CPU
    double waitedMs = 0;  // ready to run, waiting for a CPU
    double stolenMs = 0;  // all CPUs together, in steps of 10 ms
    ThreadTimes since(const ThreadTimes& before) const {
        return {ranMs - before.ranMs, waitedMs - before.waitedMs, stolenMs - before.stolenMs};
    }
};
inline ThreadTimes threadTimes() {
    std::ifstream schedstat("/proc/thread-self/schedstat");
    double ran = 0, waited = 0;
    schedstat >> ran >> waited;
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double field = 0, steal = 0;
    stat >> cpu;
    for (int i = 0; i < 8 && stat >> field; ++i) steal = field;  // the 8th: steal
    return {ran / 1e6, waited / 1e6, steal * 1000.0 / double(::sysconf(_SC_CLK_TCK))};
}

struct Tick {
    double lateMs = 0;
    ThreadTimes interval;  // since the tick before
};

class LatenessProbe {
public:
    LatenessProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const ThreadTimes now = threadTimes();
            ticks_.push_back({since_.nsecsElapsed() / 1e6 - kPeriodMs, now.since(last_)});
            last_ = now;
            since_.restart();
        });
    }
    void start() {
        last_ = threadTimes();
        since_.start();
        timer_.start(static_cast<int>(kPeriodMs));
    }
    // A tick that is overdue when the probe stops counts with the lateness it has so far.
    std::vector<Tick> stop() {
        timer_.stop();
        const double overdue = since_.nsecsElapsed() / 1e6 - kPeriodMs;
        if (overdue > 0) {
            const ThreadTimes now = threadTimes();
            ticks_.push_back({overdue, now.since(last_)});
        }
        return std::move(ticks_);
    }

private:
    QTimer timer_;
    QElapsedTimer since_;
    ThreadTimes last_;
    std::vector<Tick> ticks_;
};

// The latest tick of `ticks`, the one most behind its time; nullptr when there are none.
inline const Tick* worstTick(const std::vector<Tick>& ticks) {
    const Tick* worst = nullptr;
    for (const Tick& t : ticks) {
        if (!worst || t.lateMs > worst->lateMs) worst = &t;
    }
    return worst;
}

}  // namespace bench
