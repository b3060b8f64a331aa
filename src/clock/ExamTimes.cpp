#include "clock/ExamTimes.h"

#include <cmath>

#include "clock/NumberText.h"

namespace exam {

ExamTimes::ExamTimes(const Text& startTimeText, const Text& minutesText) {
    const DateTime start = parseDateTime(startTimeText);
    if (!startTimeText.empty() && start != MinDateTime) start_ = wholeSeconds(start);
    if (minutesText == Text("0")) {
        minutes_ = 0;
    } else {
        const double read = parseNumber(minutesText);
        if (std::isfinite(read) && read >= 1 && read == std::floor(read) && read < 1e9) {
            minutes_ = static_cast<std::int64_t>(read);
        }
    }
}

ExamTimes::Phase ExamTimes::phaseAt(DateTime now) const {
    if (!start_) return Phase::NoStart;
    const long long elapsed = wholeSeconds(now) - *start_;
    if (elapsed < 0) return Phase::BeforeStart;
    if (minutes_ && elapsed > 60 * *minutes_) return Phase::Over;
    return Phase::Running;
}

std::optional<std::int64_t> ExamTimes::secondsLeft(DateTime now) const {
    if (!minutes_ || phaseAt(now) != Phase::Running) return std::nullopt;
    return 60 * *minutes_ - (wholeSeconds(now) - *start_);
}

}  // namespace exam
