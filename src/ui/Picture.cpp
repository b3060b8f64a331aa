#include "ui/Picture.h"

#include <cstdint>
#include <cstring>

namespace exam {
namespace {

PlatformPictureDecoder platformDecoder = nullptr;

std::uint8_t byteAt(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint16_t word(std::string_view b, std::size_t i) {
    return static_cast<std::uint16_t>(byteAt(b, i) | byteAt(b, i + 1) << 8);
}

std::uint32_t dword(std::string_view b, std::size_t i) {
    return word(b, i) | static_cast<std::uint32_t>(word(b, i + 2)) << 16;
}

// A BMP reader (Qt's does) shows a file cut short in its pixel rows as a partly black picture;
// a truncated bitmap is corrupt data to us, so the rows must all be there.
bool bitmapComplete(std::string_view b) {
    if (b.size() < 54) return false;
    const std::uint32_t offBits = dword(b, 10);
    const std::uint32_t infoSize = dword(b, 14);
    if (infoSize < 40) return true;  // old OS/2 headers: left to the reader
    const auto width = static_cast<std::int32_t>(dword(b, 18));
    const auto height = static_cast<std::int32_t>(dword(b, 22));
    const std::uint16_t bitCount = word(b, 28);
    const std::uint32_t compression = dword(b, 30);
    if (width <= 0 || height == 0 || width > kMaxPictureSide) return false;
    const long long rows = height < 0 ? -static_cast<long long>(height) : height;
    if (rows > kMaxPictureSide) return false;
    if (compression != 0 && compression != 3) return offBits < b.size();  // RLE: the reader checks
    const long long stride = ((static_cast<long long>(width) * bitCount + 31) / 32) * 4;
    return static_cast<long long>(offBits) + stride * rows <= static_cast<long long>(b.size());
}

// A GIF reader (Qt's does) shows a frame whose data is cut short as far as it goes; we want the
// whole stream up to the trailer, so the block structure is walked first.
bool gifComplete(std::string_view b) {
    std::size_t pos = 13;
    if (b.size() < pos) return false;
    auto skipColourTable = [&](std::uint8_t flags) {
        if (flags & 0x80) pos += 3u << ((flags & 0x07) + 1);
    };
    auto skipSubBlocks = [&]() {
        while (pos < b.size()) {
            const std::uint8_t n = byteAt(b, pos++);
            if (n == 0) return true;
            pos += n;
        }
        return false;
    };
    skipColourTable(byteAt(b, 10));
    while (pos < b.size()) {
        const std::uint8_t kind = byteAt(b, pos++);
        if (kind == 0x3B) return true;
        if (kind == 0x21) {
            if (++pos > b.size() || !skipSubBlocks()) return false;  // label, then data
        } else if (kind == 0x2C) {
            if (pos + 9 > b.size()) return false;
            const std::uint8_t flags = byteAt(b, pos + 8);
            pos += 9;
            skipColourTable(flags);
            if (++pos > b.size() || !skipSubBlocks()) return false;  // LZW code size, then data
        } else {
            return false;
        }
    }
    return false;
}

std::uint32_t bigEndian32(std::string_view b, std::size_t i) {
    return static_cast<std::uint32_t>(byteAt(b, i)) << 24 | byteAt(b, i + 1) << 16 |
           byteAt(b, i + 2) << 8 | byteAt(b, i + 3);
}

// libpng reads chunk by chunk up to IEND and fails at data that ends before it, so bytes whose
// chunks do not reach IEND can't be shown. They are not handed to the decoder, which would first
// build as much of the declared picture as the rows present allow: a few KB of compressed rows
// can stand for hundreds of MB, and a photo arriving in pieces is tried again at every piece.
bool pngComplete(std::string_view b) {
    std::size_t pos = 8;
    while (pos + 8 <= b.size()) {
        if (b.substr(pos + 4, 4) == "IEND") return true;
        const std::size_t length = bigEndian32(b, pos);
        if (length > b.size() - pos - 8) return false;  // the chunk runs past the end
        pos += 12 + length;
    }
    return false;
}

// The same for JPEG: libjpeg pads data that ends early with a whole grey picture, which counts
// as a failure here, so a JPEG can only be shown once an end marker has come. The header
// segments are stepped over by their lengths, as libjpeg reads them, so that an end marker
// inside one of them does not count; from the scan on, any end marker does.
bool jpegComplete(std::string_view b) {
    std::size_t pos = 2;
    while (pos + 1 < b.size() && byteAt(b, pos) == 0xFF) {
        const std::uint8_t marker = byteAt(b, pos + 1);
        if (marker == 0xFF) {  // a fill byte
            ++pos;
            continue;
        }
        if (marker == 0xD9) return true;
        if (marker == 0xDA || marker <= 0x01 || (marker >= 0xD0 && marker <= 0xD8)) break;
        if (pos + 4 > b.size()) return false;
        pos += 2 + (static_cast<std::size_t>(byteAt(b, pos + 2)) << 8 | byteAt(b, pos + 3));
    }
    if (pos >= b.size()) return false;
    return b.find(std::string_view("\xFF\xD9", 2), pos) != std::string_view::npos;
}

Picture single(PictureFrame frame) {
    Picture picture;
    if (frame.empty()) return picture;
    picture.frames.push_back(std::move(frame));
    return picture;
}

Picture byPlatform(PictureFormat format, std::string_view bytes) {
    return platformDecoder ? platformDecoder(format, bytes) : Picture();
}

}  // namespace

PictureFormat recognisePicture(std::string_view b) {
    if (b.size() < 8) return PictureFormat::None;
    if (b[0] == 'B' && b[1] == 'M') return PictureFormat::Bmp;
    if (byteAt(b, 0) == 0xFF && byteAt(b, 1) == 0xD8) return PictureFormat::Jpeg;
    if (byteAt(b, 0) == 0x89 && b.substr(1, 3) == "PNG") return PictureFormat::Png;
    if (word(b, 0) == 0 && word(b, 4) != 0) {
        if (word(b, 2) == 1) return PictureFormat::Icon;
        if (word(b, 2) == 2) return PictureFormat::Cursor;
    }
    if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return PictureFormat::Gif;
    if (byteAt(b, 0) == 0x0A) {
        if (byteAt(b, 1) <= 5 && byteAt(b, 2) == 1 && byteAt(b, 3) == 8) return PictureFormat::Pcx256;
        if (byteAt(b, 1) == 3 && byteAt(b, 2) == 1 && byteAt(b, 3) == 1) return PictureFormat::PcxMono;
    }
    return PictureFormat::None;
}

bool pictureSizeAcceptable(long long width, long long height) {
    return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
           width * height <= kMaxPicturePixels;
}

void setPlatformPictureDecoder(PlatformPictureDecoder decoder) { platformDecoder = decoder; }

Picture decodePicture(std::string_view bytes) {
    const PictureFormat format = recognisePicture(bytes);
    switch (format) {
    case PictureFormat::None: return {};
    case PictureFormat::Bmp:
        if (!bitmapComplete(bytes)) return {};
        return byPlatform(format, bytes);
    case PictureFormat::Jpeg:
        if (!jpegComplete(bytes)) return {};
        return single(decodeJpeg(bytes));
    case PictureFormat::Png:
        if (!pngComplete(bytes)) return {};
        return single(decodePng(bytes));
    case PictureFormat::Icon:
    case PictureFormat::Cursor: return byPlatform(format, bytes);
    case PictureFormat::Gif:
        if (!gifComplete(bytes)) return {};
        return byPlatform(format, bytes);
    case PictureFormat::Pcx256:
    case PictureFormat::PcxMono: return single(decodePcx(bytes));
    }
    return {};
}

}  // namespace exam
