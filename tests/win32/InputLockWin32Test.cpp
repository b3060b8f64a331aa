// The input lock's Windows half (InputLockWin32.cpp) against the system's BlockInput: the call
// is made, and its outcome is what the log reports. Under Wine BlockInput is a stub that refuses
// every call with ERROR_CALL_NOT_IMPLEMENTED; on Windows a process that is not elevated is
// refused with ERROR_ACCESS_DENIED, and an elevated one gets the lock (which this test lets go
// at once).
#include <doctest.h>

#include <windows.h>

#include "Win32TestSupport.h"
#include "clock/InputLock.h"

TEST_CASE("BlockInput is bound, called, and its outcome reported") {
    exam::detail::bindLockLibraries();
    CHECK(exam::detail::lockUnavailableReason().empty());
    const bool taken = exam::detail::blockSystemInput(true);
    const exam::LockOutcome applied = exam::detail::lastLockOutcome();
    const bool released = exam::detail::blockSystemInput(false);
    const exam::LockOutcome release = exam::detail::lastLockOutcome();
    CHECK(applied.taken == taken);
    CHECK(applied.problem.empty() == taken);
    CHECK(release.taken == released);
    if (exam::test::underWine()) {
        CHECK_FALSE(taken);
        // ERROR_CALL_NOT_IMPLEMENTED, in Wine's words.
        CHECK(applied.problem.starts_with("BlockInput(TRUE) failed: "));
        CHECK(applied.problem.ends_with(" (error 120); this system has no input lock"));
        CHECK_FALSE(released);
        CHECK(release.problem.starts_with("BlockInput(FALSE) failed: "));
    } else if (!taken) {
        CHECK(applied.problem.find("(error 5)") != std::string::npos);
    } else {
        CHECK(released);
    }
}

// A second apply while the lock holds is answered FALSE without a reason by Windows ("already
// blocked"); it still holds, and is reported so. Only an elevated process on Windows gets the
// lock: under Wine the case is reported as skipped.
TEST_CASE("a re-apply while locked is not a refusal" * doctest::skip(exam::test::underWine())) {
    if (!exam::detail::blockSystemInput(true)) {
        MESSAGE("not elevated: BlockInput refused, so there is no lock to apply again");
        return;
    }
    CHECK(exam::detail::blockSystemInput(true));
    CHECK(exam::detail::lastLockOutcome().problem.empty());
    CHECK(exam::detail::blockSystemInput(false));
}
