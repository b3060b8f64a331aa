#include "core/FatalError.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Log.h"

namespace exam {
namespace {

FatalErrorPresenter& presenter() {
    static FatalErrorPresenter p;
    return p;
}

// True while the box is shown. Its loop still delivers events, and a handler that meets a
// second fatal stop meanwhile must not open a box inside the box, and so on for as long as a
// broken peer keeps sending: the process ends at once instead, as the first box would have.
bool& presenting() {
    static bool shown = false;
    return shown;
}

}  // namespace

Text fatalErrorBoxText(std::int32_t code, const Text& message) {
    static const Text crlf("\r\n");
    Text text = GBK("运行时出错!") + crlf + crlf;
    if (code != 0) text += GBK("错误代码：") + Text(std::to_string(code)) + crlf + crlf;
    if (!message.empty()) text += GBK("错误信息：") + message + crlf;
    return text;
}

const Text& fatalErrorCaption() { return GBK("错误"); }

void setFatalErrorPresenter(FatalErrorPresenter p) { presenter() = std::move(p); }

void raiseFatalError(std::int32_t code, const Text& message) {
    const Text text = fatalErrorBoxText(code, message);
    logf("fatal", "the client stops with the error box: code %d, %s", static_cast<int>(code),
         message.empty() ? "no message" : message.toUtf8().c_str());
    if (presenter() && !presenting()) {
        presenting() = true;
        // A presenter that leaves by an exception (the fuzzers' does) ends the box as well.
        struct Shown {
            ~Shown() { presenting() = false; }
        } shown;
        presenter()(text, fatalErrorCaption());
    } else {
        std::string shown = fatalErrorCaption().toUtf8() + ": " + text.toUtf8();
        std::fwrite(shown.data(), 1, shown.size(), stderr);
    }
    std::fflush(nullptr);
    // _Exit skips the handlers registered with atexit, so the shut-down routine does not run.
    std::_Exit(-1);
}

}  // namespace exam
