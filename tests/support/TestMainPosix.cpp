// The main of every portable test program on POSIX systems: the event loop on poll() installed,
// then the tests (or the child mode the command line asks for).
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "TestMain.h"
#include "core/EventLoopPosix.h"

int main(int argc, char** argv) {
    char resolved[PATH_MAX];
    exam::test::detail::setProgramPath(::realpath("/proc/self/exe", resolved) ? resolved : argv[0]);
    const std::unique_ptr<exam::EventLoop> loop = exam::makePosixEventLoop();
    return exam::test::detail::runOnLoop(*loop, argc, argv);
}
