#include "clock/StartTrigger.h"

namespace exam {

bool StartTrigger::fires(DateTime now, const Text& startTimeText) {
    const bool wasPending = pending(startTimeText);
    previous_ = now;
    return wasPending && !pending(startTimeText);
}

bool StartTrigger::pending(const Text& startTimeText) const {
    const DateTime start = parseDateTime(startTimeText);
    // The time of MinDateTime is what every unreadable text reads as: no start at all.
    if (start == MinDateTime) return false;
    return wholeSeconds(previous_) < wholeSeconds(start);
}

}  // namespace exam
