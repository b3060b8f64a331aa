// ConfirmWindow against a photo service of plain sockets: the photo request, a photo in one
// piece or in pieces, bytes that are no picture, the data shown for checking, the wrong-data box
// and the way to "开始考试" through the notice window.
#include <QtTest>

#include <QLineEdit>
#include <QProcess>

#include "ExamWindowFixture.h"
#include "../support/TextBytesQt.h"
#include "net/ExamProtocol.h"
#include "ui/PictureBoxQt.h"
#include "ui/PlatformQt.h"
#include "ui/WindowQt.h"

using namespace exam;
using namespace exam::test;
using flow::Script;
using flow::Service;
using flow::ServerConfig;

namespace {

constexpr const char* kServer = "127.0.0.3";

// A JPEG photo of `size`, made by ImageMagick (tens of KB at the photo's size).
QByteArray jpeg(const QString& size) {
    QTemporaryDir dir;
    const QString path = dir.filePath("photo.jpg");
    QProcess convert;
    convert.start("convert", {"-seed", "7", "-size", size, "plasma:fractal", "-quality", "92", path});
    if (!convert.waitForFinished(30000) || convert.exitCode() != 0) return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

PictureBox* photoBox() { return flow::control<PictureBox>(WindowId::Confirm, "考生照片标签"); }
QSize photoSize() {
    const Picture& p = photoBox()->picture();
    return p.empty() ? QSize() : QSize(p.frames.front().width, p.frames.front().height);
}

}  // namespace

class ConfirmWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        releaseClientState();
        clientState().serverAddress = Text(kServer);
        clientState().examineeNumber = Text::fromUtf8("考2024001");
    }
    void cleanup() { flow::closeAll(); }

    void photoIsShownStretched_data();
    void photoIsShownStretched();
    void showsTheDataTheLoginWasAcceptedWith_data();
    void showsTheDataTheLoginWasAcceptedWith();
    void wrongDataShowsTheBoxEachTimeAndSendsNothing();
    void startExamOnlyAfterTheNoticeWindowWasClosed();
};

void ConfirmWindowTest::photoIsShownStretched_data() {
    const QByteArray photo = jpeg("320x416");
    const QByteArray other = jpeg("100x100");
    QVERIFY2(photo.size() > 20000 && !other.isEmpty(), "ImageMagick made no photo");
    const int half = photo.size() / 2;
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("one piece") << QList<QByteArray>{photo} << QSize(320, 416);
    QTest::newRow("two pieces 300 ms apart")
        << QList<QByteArray>{photo.left(half), photo.mid(half)} << QSize(320, 416);
    QTest::newRow("three uneven pieces")
        << QList<QByteArray>{photo.left(9), photo.mid(9, half), photo.mid(9 + half)} << QSize(320, 416);
    QTest::newRow("a whole picture replaces the one before")
        << QList<QByteArray>{photo, other} << QSize(100, 100);
    QTest::newRow("pieces after a whole picture start afresh")
        << QList<QByteArray>{other, photo.left(half), photo.mid(half)} << QSize(320, 416);
    QTest::newRow("junk") << QList<QByteArray>{QByteArray(5000, 'j')} << QSize();
    QTest::newRow("half a photo") << QList<QByteArray>{photo.left(half)} << QSize();
}

void ConfirmWindowTest::photoIsShownStretched() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QSize, shown);
    Service photo(kServer, PhotoService);
    QVERIFY(photo.listening());
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Confirm, Modality::Modeless));
    QVERIFY(photo.accept());
    QTRY_COMPARE(photo.received(), gbk("考2024001"));
    for (const QByteArray& piece : pieces) {
        QVERIFY(photo.send(piece));
        QTest::qWait(300);
    }
    QCOMPARE(photoSize(), shown);
    QCOMPARE(photoBox()->pictureRect(), shown.isValid() ? QRect(0, 0, 80, 104) : QRect());
    QCOMPARE(photo.received(), gbk("考2024001"));
}

void ConfirmWindowTest::showsTheDataTheLoginWasAcceptedWith_data() {
    QTest::addColumn<QString>("sentName");
    QTest::addColumn<QString>("nameLabel");
    QTest::newRow("no name sent") << "" << "考生姓名";
    QTest::newRow("name sent") << "张三" << "张三";
}

void ConfirmWindowTest::showsTheDataTheLoginWasAcceptedWith() {
    QFETCH(QString, sentName);
    QFETCH(QString, nameLabel);
    clientState().examineeName = Text::fromUtf8(sentName.toStdString());
    ServerConfig config(kServer);  // no login service: the login window only holds the inputs
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Login, Modality::Modeless));
    flow::control<QLineEdit>(WindowId::Login, "身份证号输入框")->setText("11010119900101123X");
    QVERIFY(openWindow(WindowId::Confirm, Modality::Modeless));
    QVERIFY(!qtWidget(flow::window(WindowId::Login))->isVisible());
    QCOMPARE(flow::text(WindowId::Confirm, "考生号标签"), QString("考2024001"));
    QCOMPARE(flow::text(WindowId::Confirm, "身份证号标签"), QString("11010119900101123X"));
    QCOMPARE(flow::text(WindowId::Confirm, "考生姓名标签"), nameLabel);
}

void ConfirmWindowTest::wrongDataShowsTheBoxEachTimeAndSendsNothing() {
    Service photo(kServer, PhotoService);
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Confirm, Modality::Modeless));
    QVERIFY(photo.accept());
    QStringList seen;
    Script script;
    for (int press = 0; press < 2; ++press) {
        script.then("press", [] { flow::click(WindowId::Confirm, "按钮1"); })
            .then("box", [] { return flow::shownMessageBox() != nullptr; },
                  [&] { seen << flow::dismissMessageBox(); })
            .then("box gone", [] { return flow::shownMessageBox() == nullptr; }, [] {});
    }
    script.start();
    QTRY_VERIFY2(script.done(), qPrintable(script.waitingFor()));
    const QString box = "请耐心等待|已告知监考教师，请坐在原位耐心等待。";
    QCOMPARE(seen, QStringList({box, box}));
    QTest::qWait(100);
    QCOMPARE(photo.received(), gbk("考2024001"));
    QVERIFY(flow::enabled(WindowId::Confirm, "按钮1"));
    QVERIFY(flow::enabled(WindowId::Confirm, "按钮2"));
    QVERIFY(!flow::enabled(WindowId::Confirm, "开始考试按钮"));
}

void ConfirmWindowTest::startExamOnlyAfterTheNoticeWindowWasClosed() {
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Confirm, Modality::Modeless));
    // Not usable before the notice window: a click does nothing.
    QVERIFY(!flow::enabled(WindowId::Confirm, "开始考试按钮"));
    flow::click(WindowId::Confirm, "开始考试按钮");
    QTest::qWait(50);
    QVERIFY(!findWindow(WindowId::Console));

    bool confirmDisabledMeanwhile = false;
    Script script;
    script.then("press 信息正确", [] { flow::click(WindowId::Confirm, "按钮2"); })
        .then("notice window", [] { return findWindow(WindowId::Notice) != nullptr; },
              [&] {
                  confirmDisabledMeanwhile = !qtWidget(flow::window(WindowId::Confirm))->isEnabled() &&
                                             !flow::enabled(WindowId::Confirm, "开始考试按钮");
                  flow::pressEsc(WindowId::Notice);
              });
    script.start();
    QTRY_VERIFY2(script.done(), qPrintable(script.waitingFor()));
    QTRY_VERIFY(!findWindow(WindowId::Notice));
    QVERIFY(confirmDisabledMeanwhile);
    QTRY_VERIFY(flow::enabled(WindowId::Confirm, "开始考试按钮"));
    QVERIFY(!flow::enabled(WindowId::Confirm, "按钮1"));
    QVERIFY(!flow::enabled(WindowId::Confirm, "按钮2"));
    QVERIFY(qtWidget(flow::window(WindowId::Confirm))->isEnabled());
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    ConfirmWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ConfirmWindowTest.moc"
