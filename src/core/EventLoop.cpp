#include "core/EventLoop.h"

#include <cstdio>
#include <cstdlib>

namespace exam {
namespace {

EventLoop* installed = nullptr;

}  // namespace

void installEventLoop(EventLoop* loop) { installed = loop; }

EventLoop& eventLoop() {
    if (!installed) {
        // A fault of the program's entry, not of its input: nothing can run without a loop.
        std::fputs("examclient: no event loop was installed before one was needed\n", stderr);
        std::abort();
    }
    return *installed;
}

EventLoop* installedEventLoop() { return installed; }

}  // namespace exam
