// Where a console that opens at a given second stands in the room's exam: before the start,
// running with so many seconds of the countdown left, or over; with minutes texts as the
// countdown reads them.
#include "TestSupport.h"

#include "clock/DateTime.h"
#include "clock/ExamTimes.h"

using namespace exam;
using namespace exam::test;

namespace {
DateTime at(int h, int m, int s) { return makeDateTime({2024, 6, 1, h, m, s}); }
}  // namespace

TEST_CASE("phase and time left") {
    using Phase = ExamTimes::Phase;
    const std::string start = "2024年6月1日9时30分";
    struct Row {
        const char* name;
        std::string start;
        std::string minutes;
        int h;
        int m;
        int s;
        Phase phase;
        int left;
    };
    const Row rows[] = {
        {"a second before", start, std::string("60"), 9, 29, 59, Phase::BeforeStart, -1},
        {"the start second", start, std::string("60"), 9, 30, 0, Phase::Running, 3600},
        {"ten minutes in", start, std::string("60"), 9, 40, 0, Phase::Running, 3000},
        {"the last second shown", start, std::string("60"), 10, 30, 0, Phase::Running, 0},
        {"the end second", start, std::string("60"), 10, 30, 1, Phase::Over, -1},
        {"long after", start, std::string("60"), 23, 0, 0, Phase::Over, -1},
        {"minutes 0: the start second", start, std::string("0"), 9, 30, 0, Phase::Running, 0},
        {"minutes 0: a second later", start, std::string("0"), 9, 30, 1, Phase::Over, -1},
        {"minutes with a blank", start, std::string(" 45"), 9, 31, 0, Phase::Running, 2640},
        {"full-width minutes", start, std::string("４５"), 9, 31, 0, Phase::Running, 2640},
        {"00 never ends", start, std::string("00"), 23, 0, 0, Phase::Running, -1},
        {"abc never ends", start, std::string("abc"), 9, 31, 0, Phase::Running, -1},
        {"1.5 never ends", start, std::string("1.5"), 9, 31, 0, Phase::Running, -1},
        {"-5 never ends", start, std::string("-5"), 9, 31, 0, Phase::Running, -1},
        {"unreadable start", std::string("100年1月1日"), std::string("60"), 9, 31, 0, Phase::NoStart, -1},
        {"no schedule", std::string(), std::string(), 9, 31, 0, Phase::NoStart, -1},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& start = row.start;
        const auto& minutes = row.minutes;
        const auto& h = row.h;
        const auto& m = row.m;
        const auto& s = row.s;
        const auto& phase = row.phase;
        const auto& left = row.left;
        const ExamTimes times(Text::fromUtf8(start), Text::fromUtf8(minutes));
        REQUIRE((times.phaseAt(at(h, m, s))) == phase);
        const auto secondsLeft = times.secondsLeft(at(h, m, s));
        REQUIRE(secondsLeft.has_value() == (left >= 0));
        if (secondsLeft) REQUIRE((*secondsLeft) == std::int64_t(left));
    });
}

