// The readiness check's view of the fonts: the windows name "WenQuanYi Zen Hei", and without any
// font that writes Simplified Chinese every caption and message shows as empty boxes. Qt's font
// database (fontconfig on Linux) is asked through an application on the offscreen platform, so
// that the answer needs no display.
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>
#include <QtGlobal>

#include <memory>

#include "ui/ReadinessProbe.h"

namespace exam::readiness {

FontFacts probeFonts() {
    FontFacts facts;
    std::unique_ptr<QGuiApplication> application;
    // Qt's remarks about the session (a runtime folder not set, and the like) are not the
    // technician's business here.
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString&) {});
    if (!QGuiApplication::instance()) {
        static int argc = 3;
        static char name[] = "examclient", option[] = "-platform", platform[] = "offscreen";
        static char* argv[] = {name, option, platform, nullptr};
        application = std::make_unique<QGuiApplication>(argc, argv);
    }
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString& family : chinese) facts.chineseFamilies.push_back(family.toStdString());
    facts.interfaceFamily = "WenQuanYi Zen Hei";
    facts.interfaceFont = QFontDatabase::families().contains(QString::fromStdString(facts.interfaceFamily));
    application.reset();
    qInstallMessageHandler(previous);
    return facts;
}

}  // namespace exam::readiness
