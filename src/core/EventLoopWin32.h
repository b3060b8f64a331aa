// The event loop on Windows: a hidden message-only window of the UI thread receives the socket
// notifications (WSAAsyncSelect), the timers (SetTimer) and the wake-ups of posted tasks, and the
// thread's message loop (GetMessageW, DispatchMessageW) delivers them together with the input of
// every window of the thread. Nested levels are nested message loops, so a modal window or a
// message box keeps every other window, socket and timer going.
//
// Made and installed by the program's entry on the UI thread, which keeps it alive as long as
// anything of it (watches, timers) lives.
#pragma once

#include <memory>

#include "core/EventLoop.h"

namespace exam {

std::unique_ptr<EventLoop> makeWin32EventLoop();

}  // namespace exam
