// BMP, icon, cursor and GIF pictures through Qt's readers, each told its format (never guessing
// it from the content), frame by frame within the picture limits, copied into the system's own
// picture type.
#include "ui/PictureQt.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <cstdint>
#include <cstring>

namespace exam {
namespace {

// A frame's pixels copied out of Qt's image. ARGB32 and RGB32 (0xffRRGGBB) already have the
// frame's layout and are copied line by line as they are; only other formats are converted
// first. A GIF frame is a whole screen (up to 64 Mpixels, 256 MB), and a converted copy beside
// the reader's image and the frame would hold it a third time at once.
PictureFrame frameOf(const QImage& image) {
    const bool opaque = image.format() == QImage::Format_RGB32;
    const QImage argb = opaque || image.format() == QImage::Format_ARGB32
                            ? image
                            : image.convertToFormat(QImage::Format_ARGB32);
    PictureFrame frame;
    if (argb.isNull()) return frame;
    frame.width = argb.width();
    frame.height = argb.height();
    frame.pixels.resize(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height));
    for (int y = 0; y < frame.height; ++y) {
        std::uint32_t* line =
            frame.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width);
        std::memcpy(line, argb.constScanLine(y), static_cast<std::size_t>(frame.width) * 4);
        if (opaque) {
            for (int x = 0; x < frame.width; ++x) line[x] |= 0xFF000000u;
        }
    }
    return frame;
}

}  // namespace

Picture decodeWithQt(PictureFormat format, std::string_view bytes) {
    const char* name = nullptr;
    switch (format) {
    case PictureFormat::Bmp: name = "bmp"; break;
    case PictureFormat::Icon: name = "ico"; break;
    case PictureFormat::Cursor: name = "cur"; break;
    case PictureFormat::Gif: name = "gif"; break;
    default: return {};
    }
    const bool allFrames = format == PictureFormat::Gif;
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, name);
    reader.setDecideFormatFromContent(false);
    Picture picture;
    if (!reader.canRead()) return picture;
    const QSize declared = reader.size();
    if (declared.isValid() && !pictureSizeAcceptable(declared.width(), declared.height())) {
        return picture;
    }
    // Every frame is a whole screen, however small its data: an animation keeps only the frames
    // that fit into one picture's worth of pixels.
    long long pixels = 0;
    while (picture.frames.size() < static_cast<std::size_t>(kMaxPictureFrames)) {
        QImage image;
        if (!reader.read(&image) || image.isNull()) break;
        if (!pictureSizeAcceptable(image.width(), image.height())) return {};
        pixels += static_cast<long long>(image.width()) * image.height();
        if (pixels > kMaxPicturePixels && !picture.frames.empty()) break;
        PictureFrame frame = frameOf(image);
        image = QImage();  // the reader's frame goes before the next one is read
        const int delay = reader.nextImageDelay();
        frame.delay = delay > 10 ? delay : 100;
        picture.frames.push_back(std::move(frame));
        // Qt's readers move on to the next frame by themselves.
        if (!allFrames) break;
    }
    return picture;
}

}  // namespace exam
