#include "ui/StartUp.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "clock/InputLock.h"
#include "core/ClientState.h"
#include "core/Console.h"
#include "core/FatalError.h"
#include "core/Log.h"
#include "ui/ConfirmWindow.h"
#include "ui/ConsoleWindow.h"
#include "ui/LoginWindow.h"
#include "ui/NoticeWindow.h"
#include "ui/WindowSystem.h"

namespace exam {

void defineWindows(WindowSystem& system) {
    system.define(loginWindowDefinition());
    system.define(confirmWindowDefinition());
    system.define(noticeWindowDefinition());
    system.define(consoleWindowDefinition());
}

void installFatalErrorBox() {
    setFatalErrorPresenter([](const Text& text, const Text& caption) {
        if (WindowBackend* backend = installedWindowBackend()) {
            backend->fatalErrorBox(text, caption);
            return;
        }
        // The windows have gone already (the end of the program): the text is not lost.
        writeStandardError(caption.toUtf8() + ": " + text.toUtf8() + "\n");
    });
}

// On a real desktop, before anything connects: a desktop that cannot be locked, or a lock whose
// library cannot be bound, stops the client now rather than at the console, mid-exam.
void checkInputLock(const WindowBackend& backend) {
    if (!backend.onRealDesktop()) return;
    const std::string unavailable = inputLockUnavailable();
    if (!unavailable.empty()) {
        logf("start", "examclient cannot lock keyboard and mouse in %s: a grab of its X server "
             "would hold only the X programs; start it in an X11 (Xorg) session",
             unavailable.c_str());
        raiseFatalError(0, GBK("无法锁定键盘和鼠标：当前是 Wayland 会话，考试期间的输入锁只在 X11 会话中有效。"
                               "请注销后在登录界面选择 X11（Xorg）会话，再启动考试系统。"));
    }
    prepareInputLock();
}

int startUp() {
    WindowSystem system;
    installFatalErrorBox();
    checkInputLock(system.backend());
    defineWindows(system);
    releaseClientState();
    // Registered once per process, so that it runs once at the normal end.
    static const bool registered = std::atexit(releaseClientState) == 0;
    (void)registered;
    if (!system.openWindow(WindowId::Login, Modality::Modeless)) {
        raiseFatalError(0, GBK("载入启动窗口失败"));
    }
    system.run();
    return 0;
}

}  // namespace exam
