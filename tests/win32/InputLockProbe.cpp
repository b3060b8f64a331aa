// The input lock's first call alone, for input_lock_wine.py: binds user32.dll and calls
// BlockInput(TRUE) once, then prints the outcome on standard output. A user32.dll without
// BlockInput (or none at all) ends it through the fatal stop before anything is printed.
#include <cstdio>

#include "clock/InputLock.h"

int main() {
    exam::detail::bindLockLibraries();
    std::printf("bound\n");
    const bool taken = exam::detail::blockSystemInput(true);
    std::printf("taken=%d problem=%s\n", taken ? 1 : 0,
                exam::detail::lastLockOutcome().problem.c_str());
    return 0;
}
