// StartTrigger: decides at which tick of the waiting console the exam starts. The start time is
// a date-time text written to the second; the trigger fires on the first tick whose time is at
// or after it, provided the tick before (for the first tick, the opening of the console) was
// still before it. A tick that comes late, past the whole start second, therefore still starts
// the exam, while a start time that had already passed when the console opened, or one that
// cannot be read (an empty text, the text of MinDateTime), never does.
//
// A small value kept by the console between its ticks; UI thread.
#pragma once

#include "clock/DateTime.h"
#include "core/Text.h"

namespace exam {

class StartTrigger {
public:
    // The console has opened at `opening`: the first tick is measured against it.
    void arm(DateTime opening) { previous_ = opening; }

    // One tick at `now`: true when the exam starts with this tick. The trigger fires once for
    // one crossing of the start time; the caller stops its ticks then.
    bool fires(DateTime now, const Text& startTimeText);

    // True while a later tick can still start the exam: the start time is readable and the last
    // tick (or the opening) came before it. False when there is no schedule, an unreadable one,
    // or a start that had passed before the console opened.
    bool pending(const Text& startTimeText) const;

private:
    DateTime previous_ = MinDateTime;
};

}  // namespace exam
