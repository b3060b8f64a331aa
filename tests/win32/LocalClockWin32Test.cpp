// The local clock on Windows (LocalClockWin32.cpp): GetLocalTime's second, and the wait to the
// next whole second that puts the console's ticks on the second.
#include <doctest.h>

#include <windows.h>

#include "clock/DateTime.h"

TEST_CASE("the current date-time is the local time of Windows") {
    for (int attempt = 0; attempt < 3; ++attempt) {
        SYSTEMTIME before{};
        GetLocalTime(&before);
        const exam::DateTimeFields now = exam::splitDateTime(exam::currentDateTime());
        SYSTEMTIME after{};
        GetLocalTime(&after);
        if (before.wSecond != after.wSecond) continue;  // a second ended in between: again
        CHECK(now == exam::DateTimeFields{before.wYear, before.wMonth, before.wDay, before.wHour,
                                          before.wMinute, before.wSecond});
        return;
    }
    FAIL("the second changed during every attempt");
}

TEST_CASE("until the next second: the wait ends in the next second") {
    int rounds = 0;
    for (int attempt = 0; attempt < 10 && rounds < 3; ++attempt) {
        const exam::DateTime before = exam::currentDateTime();
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        const auto wait = exam::untilNextSecond();
        if (exam::currentDateTime() != before) continue;  // a second ended in between: again
        // The rest of the second that the system's clock was in (a step of the clock apart).
        const unsigned long long ticks =
            (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        const long long rest = 1000 - static_cast<long long>((ticks / 10000) % 1000);
        CAPTURE(rest);
        CHECK(wait.count() >= 1);
        CHECK(wait.count() <= rest);
        CHECK(wait.count() >= rest - 20);
        // Slept a little longer than asked: Windows' clock moves in steps of about 15.6 ms.
        Sleep(static_cast<DWORD>(wait.count()) + 20);
        CHECK(exam::wholeSeconds(exam::currentDateTime()) - exam::wholeSeconds(before) == 1);
        ++rounds;
    }
    CHECK(rounds == 3);
}
