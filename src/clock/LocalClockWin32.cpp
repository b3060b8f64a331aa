// The system clock with the local time-zone rules on Windows: GetLocalTime, which applies the
// time zone and daylight saving that Windows is set to.
#include <windows.h>

#include "clock/DateTime.h"

namespace exam {

DateTime currentDateTime() {
    if (const ClockSource source = clockSource()) return source();
    SYSTEMTIME local{};
    GetLocalTime(&local);
    return makeDateTime({local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                         local.wSecond});
}

std::chrono::milliseconds untilNextSecond() {
    using namespace std::chrono;
    if (clockSource()) return milliseconds(1000);
    // The clock GetLocalTime reads, in 100-nanosecond steps since 1601: the local offset is whole
    // minutes, so the second it ends is the one GetLocalTime shows.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const auto into = milliseconds((ticks / 10000) % 1000);
    return milliseconds(1000) - into;
}

}  // namespace exam
