// Picture: decoding of the picture data a picture box is given, into the system's own picture
// type. The format is recognised from the first bytes only (never from a name). JPEG, PNG and
// PCX are the system's own decoders (libjpeg, libpng, a small PCX reader), so that every
// platform shows them alike; BMP, icon, cursor and GIF are decoded by the platform (Qt's readers
// here, the system's own on Windows), through the decoder its window implementation installs,
// after checks of our own that the data is whole. Data that is no picture, or fails to decode,
// gives an empty Picture: nothing is reported, nothing crashes, and no decoder may end the
// process.
//
// Plain values; any thread may decode, the platform decoder is installed on the UI thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace exam {

enum class PictureFormat { None, Bmp, Jpeg, Png, Icon, Cursor, Gif, Pcx256, PcxMono };

// One picture, or one frame of an animation: its size and its pixels, row by row from the top
// and left to right, each a 32-bit value 0xAARRGGBB (alpha not premultiplied). That is the
// layout of Qt's ARGB32 image and of a 32-bit Windows bitmap in memory, so either platform
// shows it as it is.
struct PictureFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    int delay = 0;  // milliseconds until the next frame (animations only)

    bool empty() const { return width <= 0 || height <= 0; }
    std::uint32_t pixel(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

// An opaque pixel of the given red, green and blue (0 to 255 each).
inline constexpr std::uint32_t opaquePixel(int r, int g, int b) {
    return 0xFF000000u | static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 |
           static_cast<std::uint32_t>(b);
}

struct Picture {
    std::vector<PictureFrame> frames;  // empty: nothing to show

    bool empty() const { return frames.empty(); }
    bool animated() const { return frames.size() > 1; }
};

// The format the first bytes announce, in the fixed order of the checks; None for fewer than 8
// bytes or for anything unrecognised.
PictureFormat recognisePicture(std::string_view bytes);

Picture decodePicture(std::string_view bytes);

// The largest picture a decoder accepts; larger headers are taken as corrupt data.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr long long kMaxPicturePixels = 64LL * 1024 * 1024;
// An animation keeps at most this many frames.
inline constexpr int kMaxPictureFrames = 2000;

// True for a size the decoders accept.
bool pictureSizeAcceptable(long long width, long long height);

// The system's own decoders behind decodePicture; each returns an empty frame on any failure.
PictureFrame decodeJpeg(std::string_view bytes);
PictureFrame decodePng(std::string_view bytes);
PictureFrame decodePcx(std::string_view bytes);

// The platform's decoder of BMP, icon, cursor and GIF data: every frame (GIF) or the first one,
// each within the size limits above and together within kMaxPicturePixels (the first frame
// always kept), at most kMaxPictureFrames; a frame's delay as the data gives it, 100 ms when that is
// 10 ms or less.
// Installed by the platform's window implementation; without one these formats show nothing.
using PlatformPictureDecoder = Picture (*)(PictureFormat format, std::string_view bytes);
void setPlatformPictureDecoder(PlatformPictureDecoder decoder);

}  // namespace exam
