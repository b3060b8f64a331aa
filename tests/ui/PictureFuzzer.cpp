// libFuzzer target for decodePicture, the decoder of the picture data a picture box is given
// (a photo from the network among them). Every input goes through the whole recognition and the
// decoder it picks, Qt's readers for the formats the platform decodes. Besides crashes, leaks and
// hangs of the decoders it checks what the picture boxes rely on: a picture only from recognised
// data, every frame's pixels all there, every frame within the size limits and, after the first,
// all of them within one picture's worth of pixels.
//
// Qt's image readers need no application object, so none is made and no display is needed.
// Their warnings about bad data are dropped: they would only slow the runs down.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <QtGlobal>

#include "ui/Picture.h"
#include "ui/PictureQt.h"

namespace {

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "PictureFuzzer: %s\n", what);
    std::abort();
}

bool withinLimits(const exam::PictureFrame& frame) {
    return frame.width > 0 && frame.height > 0 && frame.width <= exam::kMaxPictureSide &&
           frame.height <= exam::kMaxPictureSide &&
           static_cast<long long>(frame.width) * frame.height <= exam::kMaxPicturePixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    (void)previous;
    exam::setPlatformPictureDecoder(exam::decodeWithQt);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const exam::Picture picture = exam::decodePicture(bytes);
    if (picture.empty()) return 0;
    require(exam::recognisePicture(bytes) != exam::PictureFormat::None,
            "a picture from unrecognised data");
    long long pixels = 0;
    for (const exam::PictureFrame& frame : picture.frames) {
        require(withinLimits(frame), "a frame beyond the size limits");
        require(frame.pixels.size() == static_cast<std::size_t>(frame.width) * frame.height,
                "a frame without all its pixels");
        pixels += static_cast<long long>(frame.width) * frame.height;
    }
    require(picture.frames.size() == 1 || pixels <= exam::kMaxPicturePixels,
            "an animation beyond one picture's worth of pixels");
    return 0;
}
