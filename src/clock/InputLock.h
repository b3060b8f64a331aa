// The input lock: a block of every keyboard and mouse input of the user's desktop, held by the
// system on behalf of this process. The console applies it again on every tick of a timer while
// the examinee waits and after the end, and releases it once at the start. The system lifts it
// when the process ends, however it ends, so a crashed or killed client never leaves the
// computer locked.
//
// While a lock is in force the client itself acts on no keyboard or mouse input either, its own
// windows included (Esc does not close the console): an application-wide event filter drops that
// input before any window sees it. When the system refuses the lock, nothing is filtered.
//
// The platform binding and its connection to the desktop live until the process ends; the
// caller owns nothing. UI thread only: the lock and the filter belong to that thread.
#pragma once

namespace exam {

// Applies the lock (block true) or releases it (false). Returns true iff the system took the
// call; the client never needs the result. An apply that fails (no desktop to lock, another
// program holding the input) leaves input free, in the system and in the client, and the next
// apply tries again. Applying again while locked is cheap and changes nothing.
//
// The first call binds the platform library by name and keeps what it found for every later
// call. When the library cannot be loaded or lacks a function, that call ends the process
// through raiseFatalError with code 0 and a message naming the library and the function.
bool blockInput(bool block);

namespace detail {

// The platform's half, one implementation file per platform; only blockInput calls it.
// Returns true iff the system now holds the whole lock (block) or has let it go (release).
bool blockSystemInput(bool block);

// Ends the process: `function` could not be found in `library` (or the library not loaded).
[[noreturn]] void raiseBindingFailure(const char* library, const char* function);

}  // namespace detail
}  // namespace exam
