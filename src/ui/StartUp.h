// StartUp: the life of the process. startUp loads the four window definitions, empties the
// client state, registers the shut-down routine, opens LoginWindow and runs the message loop
// until the last window is destroyed. The fatal-error box is a real message box from here on.
//
// Called once by the platform's entry (Application.h) on the UI thread, once the event loop and
// the window backend are installed.
#pragma once

namespace exam {

class WindowSystem;

// Defines LoginWindow, ConfirmWindow, NoticeWindow and ConsoleWindow in `system`.
void defineWindows(WindowSystem& system);

// Shows the fatal-error box through the installed window backend: the error icon, an OK button,
// owned by no window.
void installFatalErrorBox();

// The process entry; returns 0 when the last window has been destroyed. A start window that
// cannot be opened is the fatal stop "载入启动窗口失败".
int startUp();

// From now on the platform's requests to end the program (SIGTERM, SIGINT and SIGHUP on POSIX
// systems) end the process between two handlers, with a log line, instead of wherever they
// strike; the process still ends by that signal. Needs the installed event loop.
void endOnSignals();

}  // namespace exam
