// Picture data for the picture boxes: every format (PictureSamples.h) through the platform's
// decoders and the system's own, into the picture boxes of real windows, and the three display
// modes.
#include <QtTest>

#include "QtTestMainQt.h"

#include <QImage>
#include <QLabel>

// The samples are the portable picture test's, whose helpers are doctest's: its implementation
// is built in here (nothing of it runs).
#define DOCTEST_CONFIG_IMPLEMENT
#include "PictureSamples.h"
#include "ui/Picture.h"
#include "ui/PictureBoxQt.h"
#include "ui/StartUp.h"
#include "ui/Window.h"
#include "ui/WindowSystem.h"
#include "ui/WindowQt.h"

using namespace exam;
using pictures::near;
using pictures::samples;

namespace {

std::string_view view(const QByteArray& b) { return {b.constData(), static_cast<size_t>(b.size())}; }
QByteArray bytesOf(const std::string& b) { return QByteArray::fromStdString(b); }

}  // namespace

class PictureTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY2(samples().ok(), "ImageMagick could not make the sample pictures"); }
    void decodesEveryFormat_data();
    void decodesEveryFormat();
    void leavesTheBoxEmpty_data();
    void leavesTheBoxEmpty();
    void cutJpegScansGiveNoPicture_data();
    void cutJpegScansGiveNoPicture();
    void displayModes_data();
    void displayModes();
    void stretchedPhotoFillsTheConfirmWindowBox();
    void badDataReplacesAGoodPicture();
    void manyFramesOnALargeScreenStayBounded();
};

void PictureTest::decodesEveryFormat_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QRgb>("left");
    QTest::addColumn<QRgb>("right");
    for (const pictures::FormatRow& row : pictures::everyFormat()) {
        QTest::newRow(row.name) << QString(row.file) << int(row.format) << row.frames << row.left
                                << row.right;
    }
}

void PictureTest::decodesEveryFormat() {
    QFETCH(QString, file);
    QFETCH(int, format);
    QFETCH(int, frames);
    QFETCH(QRgb, left);
    QFETCH(QRgb, right);
    const std::string data = samples().bytes(file.toStdString());
    QVERIFY(!data.empty());
    QCOMPARE(int(recognisePicture(data)), format);
    const Picture picture = decodePicture(data);
    QCOMPARE(int(picture.frames.size()), frames);
    const PictureFrame& image = picture.frames.front();
    QCOMPARE(QSize(image.width, image.height), QSize(24, 16));
    QVERIFY2(near(image.pixel(3, 8), left), qPrintable(QString::number(image.pixel(3, 8), 16)));
    QVERIFY2(near(image.pixel(20, 8), right), qPrintable(QString::number(image.pixel(20, 8), 16)));
    if (frames > 1) QVERIFY(near(picture.frames[1].pixel(3, 8), qRgb(0, 128, 0)));
}

void PictureTest::leavesTheBoxEmpty_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("format");  // what the first bytes announce
    for (const pictures::BrokenRow& row : pictures::noPictures()) {
        QTest::newRow(row.name.c_str()) << bytesOf(row.data) << int(row.format);
    }
}

void PictureTest::leavesTheBoxEmpty() {
    QFETCH(QByteArray, data);
    QFETCH(int, format);
    QCOMPARE(int(recognisePicture(view(data))), format);
    QVERIFY(decodePicture(view(data)).empty());
    // The same bytes through a picture box of a window: empty, no message, no crash.
    WindowSystem system;
    defineWindows(system);
    QVERIFY(system.openWindow(WindowId::Confirm, Modality::Modeless));
    Window* w = system.window(WindowId::Confirm);
    w->setPicture(GBK("考生照片标签"), view(data));
    auto* box = static_cast<PictureBox*>(qtControl(*w, GBK("考生照片标签")));
    QVERIFY(box->picture().empty());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// Cut JPEG scans (PictureSamples.h).
void PictureTest::cutJpegScansGiveNoPicture_data() {
    QTest::addColumn<QByteArray>("data");
    for (const pictures::BrokenRow& row : pictures::cutJpegScans()) {
        QTest::newRow(row.name.c_str()) << bytesOf(row.data);
    }
}

void PictureTest::cutJpegScansGiveNoPicture() {
    QFETCH(QByteArray, data);
    QCOMPARE(recognisePicture(view(data)), PictureFormat::Jpeg);
    QVERIFY(decodePicture(view(data)).empty());
}

void PictureTest::displayModes_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QRect>("shown");  // in an 80 x 104 box
    QTest::newRow("own size") << 0 << QSize(40, 20) << QRect(0, 0, 40, 20);
    QTest::newRow("own size, larger than the box") << 0 << QSize(200, 300) << QRect(0, 0, 200, 300);
    QTest::newRow("stretched, smaller") << 1 << QSize(10, 7) << QRect(0, 0, 80, 104);
    QTest::newRow("stretched, larger") << 1 << QSize(995, 711) << QRect(0, 0, 80, 104);
    QTest::newRow("centred, smaller") << 2 << QSize(40, 20) << QRect(20, 42, 40, 20);
    QTest::newRow("centred, wider than the box") << 2 << QSize(160, 40) << QRect(0, 42, 80, 20);
    QTest::newRow("centred, taller than the box") << 2 << QSize(40, 208) << QRect(30, 0, 20, 104);
}

void PictureTest::displayModes() {
    QFETCH(int, mode);
    QFETCH(QSize, picture);
    QFETCH(QRect, shown);
    QImage image(picture, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(image.save(&buffer, "PNG"));
    QWidget parent;
    PictureBox box(&parent, static_cast<DisplayMode>(mode), kButtonFace);
    box.setGeometry(0, 0, 80, 104);
    box.setPicture(decodePicture(view(png)));
    QCOMPARE(box.pictureRect(), shown);
    const QImage drawn = box.grab().toImage();
    const QRect visible = shown.intersected(box.rect());
    QVERIFY(near(drawn.pixel(visible.center()), qRgb(255, 0, 0)));
    if (!box.rect().contains(shown.adjusted(-1, -1, 1, 1)) || shown == box.rect()) return;
    // Outside the picture the box shows its background.
    QVERIFY(near(drawn.pixel(shown.right() + 1 < 80 ? QPoint(79, 103) : QPoint(0, 103)), kButtonFace));
}

void PictureTest::stretchedPhotoFillsTheConfirmWindowBox() {
    WindowSystem system;
    defineWindows(system);
    QVERIFY(system.openWindow(WindowId::Confirm, Modality::Modeless));
    Window* w = system.window(WindowId::Confirm);
    const std::string png = samples().bytes("rgb.png");
    w->setPicture(GBK("考生照片标签"), png);
    QWidget* box = qtControl(*w, GBK("考生照片标签"));
    QCOMPARE(box->size(), QSize(80, 104));
    const QImage drawn = box->grab().toImage();
    // Red on the left half, blue on the right, from edge to edge and top to bottom.
    for (QPoint p : {QPoint(0, 0), QPoint(0, 103), QPoint(30, 52)}) QVERIFY(near(drawn.pixel(p), qRgb(255, 0, 0)));
    for (QPoint p : {QPoint(79, 0), QPoint(79, 103), QPoint(50, 52)}) QVERIFY(near(drawn.pixel(p), qRgb(0, 0, 255)));
}

void PictureTest::badDataReplacesAGoodPicture() {
    WindowSystem system;
    defineWindows(system);
    QVERIFY(system.openWindow(WindowId::Confirm, Modality::Modeless));
    Window* w = system.window(WindowId::Confirm);
    auto* box = static_cast<PictureBox*>(qtControl(*w, GBK("考生照片标签")));
    w->setPicture(GBK("考生照片标签"), samples().bytes("anim.gif"));
    QVERIFY(box->picture().animated());
    QTRY_VERIFY_WITH_TIMEOUT(box->currentFrame() > 0, 5000);  // the animation runs
    w->setPicture(GBK("考生照片标签"), "GIF89a");
    QVERIFY(box->picture().empty());
    QVERIFY(near(box->grab().toImage().pixel(40, 52), kButtonFace));
}

// A few kilobytes of GIF (tiny frames on a 4096 x 4096 logical screen) must not become
// gigabytes of full-screen frames: the photo comes from the network.
void PictureTest::manyFramesOnALargeScreenStayBounded() {
    QByteArray gif("GIF89a", 6);
    gif += QByteArray("\x00\x10\x00\x10\x80\x00\x00", 7);       // 4096 x 4096, 2 colours
    gif += QByteArray("\x00\x00\x00\xFF\xFF\xFF", 6);
    gif += QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);  // loop
    for (int i = 0; i < 40; ++i) {
        gif += QByteArray("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);  // 100 ms
        gif += QByteArray("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // 1 x 1 at 0, 0
        gif += QByteArray("\x02\x02\x44\x01\x00", 5);
    }
    gif += ';';
    QCOMPARE(recognisePicture(view(gif)), PictureFormat::Gif);
    Picture picture = decodePicture(view(gif));
    long long pixels = 0;
    for (const PictureFrame& frame : picture.frames) pixels += qint64(frame.width) * frame.height;
    QVERIFY2(pixels <= kMaxPicturePixels, qPrintable(QString::number(picture.frames.size())));
    QVERIFY(!picture.empty());
    QCOMPARE(QSize(picture.frames.front().width, picture.frames.front().height), QSize(4096, 4096));
}

EXAM_QTEST_MAIN(PictureTest)
#include "PictureTest.moc"
