// ExamTimes: when the room's exam starts and when it ends, read from the schedule's texts, so that
// a console that opens late (a client restarted during the exam, an examinee who logs in after
// the start) can take its place in the running exam and end on the room's end second.
//
// The countdown ends on its (60·M + 1)th tick after the start tick (M whole minutes), so the
// room's end second is the start second plus 60·M + 1 seconds, and at a whole second S of the
// exam the countdown shows the 60·M − (S − start) seconds that are left. The minutes count as
// the countdown reads them: "0" itself, or a text that reads as a whole number of 1 or more;
// any other text never ends the countdown, and then the end is unknown.
//
// A plain value of pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "clock/DateTime.h"
#include "core/Text.h"

namespace exam {

class ExamTimes {
public:
    ExamTimes(const Text& startTimeText, const Text& minutesText);

    enum class Phase {
        NoStart,      // no readable start time: the exam never starts by itself
        BeforeStart,  // the start second is still to come
        Running,      // at or after the start second, before the end second (or no end known)
        Over,         // at or after the end second
    };
    Phase phaseAt(DateTime now) const;

    // The countdown's seconds left at `now`, from 60·M at the start second down to 0 on the
    // last second before the end; nothing when the end is unknown or `now` is not Running.
    std::optional<std::int64_t> secondsLeft(DateTime now) const;

    std::optional<std::int64_t> minutes() const { return minutes_; }

private:
    std::optional<long long> start_;  // whole seconds, as wholeSeconds gives them
    std::optional<std::int64_t> minutes_;
};

}  // namespace exam
