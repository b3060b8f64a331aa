// The event loop on poll(), for programs without windows on POSIX systems: the tests of the
// portable parts run on it. It delivers socket readiness the way Windows does, the weaker of the
// platforms the contract in EventLoop.h is written for, so that the transport is proven against
// that contract on every test run: Closed comes as a notification of its own (once, after the
// bytes were read), a Writable comes once after each connection's watch is made whether asked for
// or not, and readiness is checked again in every turn, so a consumer that stops reading early is
// told again.
//
// It has no windows: ignoreUserInput only records the wish. Made and installed by the program's
// entry, which keeps it alive as long as anything of it (watches, timers) lives.
#pragma once

#include <memory>

#include "core/EventLoop.h"

namespace exam {

std::unique_ptr<EventLoop> makePosixEventLoop();

}  // namespace exam
