// The main of a portable test program run on the Qt implementation instead (the event loop on
// Qt's, with a QCoreApplication): the same tests prove the Qt loop against the contract that the
// POSIX loop is held to.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <QCoreApplication>

#include <memory>

#include "TestMain.h"
#include "core/EventLoopQt.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    exam::test::detail::setProgramPath(QCoreApplication::applicationFilePath().toStdString());
    const std::unique_ptr<exam::EventLoop> loop = exam::makeQtEventLoop();
    return exam::test::detail::runOnLoop(*loop, argc, argv);
}
