// The client's entry on Qt: the QApplication, then the platform layer (QtPlatform), then what
// main asked for. The QApplication also makes the WindowSystem's settings that are Qt's own:
// hidden windows keep the program running, and the interface font is the application's.
#include <QApplication>

#include "core/EventLoopQt.h"
#include "ui/Application.h"
#include "ui/PictureQt.h"
#include "ui/PlatformQt.h"
#include "ui/ReadinessCheck.h"
#include "ui/ReadinessProbe.h"
#include "ui/StartUp.h"
#include "ui/WindowQt.h"

namespace exam {

QtPlatform::QtPlatform() : loop_(makeQtEventLoop()), backend_(makeQtWindowBackend()) {
    // Hidden windows are still windows of the system; only destroying the last one ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(interfaceFont());
    installEventLoop(loop_.get());
    installWindowBackend(backend_.get());
    setPlatformPictureDecoder(decodeWithQt);
}

QtPlatform::~QtPlatform() {
    setPlatformPictureDecoder(nullptr);
    installWindowBackend(nullptr);
    installEventLoop(nullptr);
}

int runClient(int argc, char** argv) {
    QApplication app(argc, argv);
    QtPlatform platform;
    endOnSignals();
    return startUp();
}

int runCheck() { return runReadinessCheck(readiness::probeFonts); }

}  // namespace exam
