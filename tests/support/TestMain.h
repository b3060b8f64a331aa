// What the platform's test mains (TestMain<Platform>.cpp) share with the test support: the
// program's own path and the child modes the tests registered. Included by the test mains only,
// after doctest's implementation.
#pragma once

#include <doctest/doctest.h>

#include <string>

#include "TestSupport.h"
#include "core/EventLoop.h"

namespace exam::test::detail {

void setProgramPath(const std::string& path);
// The child mode named by argv[1], or nullptr.
ChildMain childFor(int argc, char** argv);
// Installs `loop`, runs the child mode the command line names or else the tests, and returns
// their exit status.
int runOnLoop(EventLoop& loop, int argc, char** argv);

}  // namespace exam::test::detail
