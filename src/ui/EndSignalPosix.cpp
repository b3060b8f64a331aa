// Ending the client from outside on POSIX systems: SIGTERM, SIGINT and SIGHUP are turned into a
// readable byte on a pipe (the only thing a signal handler may safely do), which the event loop
// notices between two handlers; there the end is logged and the signal's default action ends
// the process. No handler is cut off half-way, so every file the client writes is whole.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/EventLoop.h"
#include "core/Log.h"
#include "ui/StartUp.h"

namespace exam {
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    const unsigned char byte = static_cast<unsigned char>(number);
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void endBySignal(int fd) {
    unsigned char number = 0;
    if (::read(fd, &number, 1) != 1) return;
    logf("start", "ended from outside by signal %d (%s); the answer archive and the paper "
         "folder stay on disk", static_cast<int>(number), strsignal(number));
    closeLogFile();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

}  // namespace

void endOnSignals() {
    if (signalPipe[0] >= 0) return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Kept as long as the process runs: the signals may come at any time. (Never destroyed:
    // the loop it watches in goes first at the end.)
    [[maybe_unused]] static EventLoop::SocketWatch* const watch =
        eventLoop()
                .watchSocket(signalPipe[0], EventLoop::SocketRole::Connection,
                             [](EventLoop::Readiness readiness) {
                                 if (readiness == EventLoop::Readiness::Readable) {
                                     endBySignal(signalPipe[0]);
                                 }
                             })
                .release();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

}  // namespace exam
