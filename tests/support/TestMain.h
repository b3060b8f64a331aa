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

// What a test main does once its platform's event loop is installed: the child mode the command
// line names, or else the tests. Uninstalls the loop before returning the status.
inline int runChildOrTests(int argc, char** argv) {
    int status = 0;
    if (const ChildMain child = childFor(argc, argv)) {
        status = child(argc, argv);
    } else {
        doctest::Context context(argc, argv);
        status = context.run();
    }
    installEventLoop(nullptr);
    return status;
}

}  // namespace exam::test::detail
