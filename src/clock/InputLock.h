// The input lock: a block of every keyboard and mouse input of the user's desktop, held by the
// system on behalf of this process. The console applies it again on every tick of a timer while
// the examinee waits and after the end, and releases it once at the start. The system lifts it
// when the process ends, however it ends, so a crashed or killed client never leaves the
// computer locked.
//
// While a lock is in force the client itself acts on no keyboard or mouse input either, its own
// windows included (Esc does not close the console): the event loop drops that input before any
// window sees it (EventLoop::ignoreUserInput). When the system refuses the lock, nothing is
// filtered.
//
// The platform binding and its connection to the desktop live until the process ends; the
// caller owns nothing. UI thread only: the lock and the filter belong to that thread.
#pragma once

#include <string>

namespace exam {

// What the last apply or release found.
struct LockOutcome {
    bool taken = false;  // the whole lock is held (apply) or let go (release)
    int keyboards = 0;   // master keyboards and pointers of the desktop that an apply tried
    int pointers = 0;
    std::string problem;  // why not, as one line for the log; empty when taken
};

// Applies the lock (block true) or releases it (false). Returns true iff the system took the
// call; the client never needs the result. An apply that fails (no desktop to lock, another
// program holding the input) leaves input free, in the system and in the client, and the next
// apply tries again. Applying again while locked is cheap and changes nothing.
//
// The first call binds the platform library by name and keeps what it found for every later
// call. When the library cannot be loaded or lacks a function, that call ends the process
// through raiseFatalError with code 0 and a message naming the library and the function.
bool blockInput(bool block);

const LockOutcome& lastLockOutcome();

// Why this desktop cannot be locked at all (a Wayland session, where a grab holds only the
// programs of its X server), as one line; empty when it can. The client refuses to start on
// such a desktop rather than show an exam whose lock holds nothing.
std::string inputLockUnavailable();

// Binds the platform library now instead of at the first apply, so that a computer without it
// stops before the exam, with the same fatal stop.
void prepareInputLock();

namespace detail {

// The platform's half, one implementation file per platform; only blockInput calls it.
// Returns true iff the system now holds the whole lock (block) or has let it go (release).
bool blockSystemInput(bool block);
const LockOutcome& lastLockOutcome();
std::string lockUnavailableReason();
void bindLockLibraries();

// Ends the process: `function` could not be found in `library` (or the library not loaded).
[[noreturn]] void raiseBindingFailure(const char* library, const char* function);

}  // namespace detail
}  // namespace exam
