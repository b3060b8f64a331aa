#include "clock/StartTrigger.h"

namespace exam {

bool StartTrigger::fires(DateTime now, const Text& startTimeText) {
    const DateTime previous = previous_;
    previous_ = now;
    const DateTime start = parseDateTime(startTimeText);
    // The time of MinDateTime is what every unreadable text reads as: no start at all.
    if (start == MinDateTime) return false;
    return wholeSeconds(previous) < wholeSeconds(start) && wholeSeconds(start) <= wholeSeconds(now);
}

}  // namespace exam
