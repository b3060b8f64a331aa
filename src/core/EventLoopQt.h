// The event loop on Qt's: socket notifiers, precise timers, a zero-interval timer that runs the
// posted tasks once per turn of Qt's loop, QEventLoop for the levels, and an application-wide
// event filter that drops the keyboard and mouse input of the program's own windows. Qt's read
// notifier is level-triggered and Qt reports no close of its own: the end of a stream is found
// by the read that follows a Readable, as the contract allows.
//
// Requires the QCoreApplication (or QApplication), which must outlive it; made and installed by
// the program's entry on the UI thread.
#pragma once

#include <memory>

#include "core/EventLoop.h"

namespace exam {

std::unique_ptr<EventLoop> makeQtEventLoop();

}  // namespace exam
