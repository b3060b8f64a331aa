// The picture tests' data: every format from real files made at test time by ImageMagick (and a
// hand-made monochrome PCX and cursor), data too short to be a picture, truncated and corrupt
// files. One set of tables for both picture tests: PictureDecodeTest takes the rows of the
// system's own decoders (JPEG, PNG, PCX) without any window, PictureTest every row, through the
// platform's decoders and a picture box of a real window as well.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Process.h"
#include "TestSupport.h"
#include "ui/Picture.h"

namespace pictures {

using exam::PictureFormat;

// A monochrome PCX of version 3, as Paintbrush wrote it: 1 plane of 1 bit, RLE rows.
inline std::string monochromePcx(int width, int height, bool (*white)(int x, int y)) {
    const int bytesPerLine = ((width + 15) / 16) * 2;
    std::string pcx(128, '\0');
    pcx[0] = 0x0A;
    pcx[1] = 3;
    pcx[2] = 1;
    pcx[3] = 1;
    auto put16 = [&](int at, int v) {
        pcx[at] = char(v & 0xFF);
        pcx[at + 1] = char(v >> 8);
    };
    put16(8, width - 1);
    put16(10, height - 1);
    pcx[65] = 1;
    put16(66, bytesPerLine);
    for (int y = 0; y < height; ++y) {
        std::string row(static_cast<std::size_t>(bytesPerLine), '\0');
        for (int x = 0; x < width; ++x) {
            if (white(x, y)) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        }
        for (char c : row) {
            if ((static_cast<unsigned char>(c) & 0xC0) == 0xC0) pcx += char(0xC1);
            pcx += c;
        }
    }
    return pcx;
}

inline std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class Samples {
public:
    Samples() {
        // 24 x 16: red left half, blue right half.
        ok_ = run({"-size", "12x16", "xc:red", "-size", "12x16", "xc:blue", "+append", path("base.png")});
        ok_ = ok_ && run({"-size", "12x16", "xc:black", "-size", "12x16", "xc:white", "+append",
                          path("mono.png")});
        const std::string base = path("base.png");
        ok_ = ok_ && run({base, "-type", "TrueColor", "BMP3:" + path("bmp24.bmp")});
        ok_ = ok_ && run({base, "-type", "Palette", "BMP3:" + path("bmp8.bmp")});
        ok_ = ok_ && run({base, "-quality", "95", path("photo.jpg")});
        ok_ = ok_ && run({base, "-type", "TrueColor", "-colorspace", "CMYK", path("cmyk.jpg")});
        ok_ = ok_ && run({base, "-interlace", "Plane", "-quality", "95", path("progressive.jpg")});
        ok_ = ok_ && run({base, "PNG24:" + path("rgb.png")});
        ok_ = ok_ && run({base, "PNG8:" + path("palette.png")});
        ok_ = ok_ && run({base, "-depth", "16", "PNG48:" + path("deep.png")});
        ok_ = ok_ && run({base, "-interlace", "PNG", "PNG24:" + path("interlaced.png")});
        ok_ = ok_ && run({base, "-alpha", "on", "PNG32:" + path("alpha.png")});
        ok_ = ok_ && run({base, path("icon.ico")});
        ok_ = ok_ && run({base, "GIF:" + path("still.gif")});
        ok_ = ok_ && run({"-delay", "5", base, "-size", "24x16", "xc:green", base, path("anim.gif")});
        ok_ = ok_ && run({base, "-type", "Palette", "PCX:" + path("p256.pcx")});
        ok_ = ok_ && run({base, "-type", "TrueColor", "PCX:" + path("p24.pcx")});
        ok_ = ok_ && run({path("mono.png"), "-monochrome", "PCX:" + path("imagick-mono.pcx")});
        // A cursor is an icon file with resource type 2.
        std::string cursor = bytes("icon.ico");
        if (cursor.size() > 4) cursor[2] = 2;
        write("cursor.cur", cursor);
        write("mono.pcx", monochromePcx(24, 16, [](int x, int) { return x >= 12; }));
    }

    bool ok() const { return ok_; }
    std::string bytes(const std::string& name) const { return exam::test::readFile(dir_.path() / name); }

private:
    std::string path(const std::string& name) const { return dir_.file(name); }
    static bool run(const std::vector<std::string>& args) {
        const exam::test::Run r =
            exam::test::run("convert", args, {.watchdog = std::chrono::seconds(30)});
        return r.finished && !r.crashed && r.exitCode == 0;
    }
    void write(const std::string& name, const std::string& data) {
        ok_ = ok_ && exam::test::writeFile(dir_.path() / name, data);
    }

    exam::test::TemporaryFolder dir_;
    bool ok_ = false;
};

// The pictures, made once for the whole test program.
inline const Samples& samples() {
    static const Samples made;
    return made;
}

// Pixels 0xAARRGGBB that are the same colour as far as a lossy format keeps it.
inline bool near(std::uint32_t a, std::uint32_t b) {
    const auto channel = [](std::uint32_t p, int shift) { return int((p >> shift) & 0xFF); };
    return std::abs(channel(a, 16) - channel(b, 16)) < 48 &&
           std::abs(channel(a, 8) - channel(b, 8)) < 48 && std::abs(channel(a, 0) - channel(b, 0)) < 48;
}

constexpr std::uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF, kGreen = 0xFF008000;
constexpr std::uint32_t kBlack = 0xFF000000, kWhite = 0xFFFFFFFF;

// Formats that the platform decodes (Qt's readers here); the others are the system's own.
inline bool byThePlatform(PictureFormat f) {
    return f == PictureFormat::Bmp || f == PictureFormat::Icon || f == PictureFormat::Cursor ||
           f == PictureFormat::Gif;
}

// A 24 x 16 picture of every format, with the colour of its left and right half.
struct FormatRow {
    const char* name;
    const char* file;
    PictureFormat format;
    int frames;
    std::uint32_t left;
    std::uint32_t right;
};

inline std::vector<FormatRow> everyFormat() {
    using F = PictureFormat;
    return {
        {"24-bit BMP", "bmp24.bmp", F::Bmp, 1, kRed, kBlue},
        {"8-bit BMP", "bmp8.bmp", F::Bmp, 1, kRed, kBlue},
        {"JPEG", "photo.jpg", F::Jpeg, 1, kRed, kBlue},
        {"CMYK JPEG", "cmyk.jpg", F::Jpeg, 1, kRed, kBlue},
        {"progressive JPEG", "progressive.jpg", F::Jpeg, 1, kRed, kBlue},
        {"RGB PNG", "rgb.png", F::Png, 1, kRed, kBlue},
        {"palette PNG", "palette.png", F::Png, 1, kRed, kBlue},
        {"16-bit PNG", "deep.png", F::Png, 1, kRed, kBlue},
        {"interlaced PNG", "interlaced.png", F::Png, 1, kRed, kBlue},
        {"PNG with alpha", "alpha.png", F::Png, 1, kRed, kBlue},
        {"icon", "icon.ico", F::Icon, 1, kRed, kBlue},
        {"cursor", "cursor.cur", F::Cursor, 1, kRed, kBlue},
        {"GIF", "still.gif", F::Gif, 1, kRed, kBlue},
        {"animated GIF", "anim.gif", F::Gif, 3, kRed, kBlue},
        {"256-colour PCX", "p256.pcx", F::Pcx256, 1, kRed, kBlue},
        {"24-bit PCX", "p24.pcx", F::Pcx256, 1, kRed, kBlue},
        {"monochrome PCX", "mono.pcx", F::PcxMono, 1, kBlack, kWhite},
    };
}

// Bytes that give no picture, with the format their first bytes announce.
struct BrokenRow {
    std::string name;
    std::string data;
    PictureFormat format;
};

inline std::vector<BrokenRow> noPictures() {
    using F = PictureFormat;
    const Samples& s = samples();
    std::vector<BrokenRow> rows;
    const std::string png = s.bytes("rgb.png");
    for (std::size_t n = 0; n <= 7; ++n) {
        rows.push_back({std::to_string(n) + " bytes of a PNG", png.substr(0, n), F::None});
    }
    rows.push_back({"plain text", "this is no picture at all", F::None});
    rows.push_back({"icon header with no images", std::string("\0\0\1\0\0\0\0\0\0\0", 10), F::None});
    std::string otherPcx = s.bytes("imagick-mono.pcx");
    if (otherPcx.size() > 1) otherPcx[1] = '\x07';
    rows.push_back({"PCX of another version", otherPcx, F::None});
    const struct {
        const char* name;
        const char* file;
        PictureFormat format;
    } files[] = {{"BMP", "bmp24.bmp", F::Bmp},         {"JPEG", "photo.jpg", F::Jpeg},
                 {"PNG", "rgb.png", F::Png},           {"icon", "icon.ico", F::Icon},
                 {"cursor", "cursor.cur", F::Cursor}, {"GIF", "still.gif", F::Gif},
                 {"256-colour PCX", "p256.pcx", F::Pcx256},
                 {"monochrome PCX", "mono.pcx", F::PcxMono}};
    for (const auto& f : files) {
        const std::string whole = s.bytes(f.file);
        const std::string name = f.name;
        rows.push_back({name + " cut in half", whole.substr(0, whole.size() / 2), f.format});
        rows.push_back({name + " without its last 3 bytes", whole.substr(0, whole.size() - 3), f.format});
        rows.push_back({name + " signature and zeros", whole.substr(0, 8) + std::string(64, '\0'), f.format});
        std::string garbage = whole.substr(0, 8);
        for (int i = 0; i < 300; ++i) garbage += char((i * 73 + 41) & 0xFF);
        rows.push_back({name + " signature and noise", garbage, f.format});
    }
    std::string badCrc = png;
    const std::size_t idat = png.find("IDAT");
    badCrc[idat + 6] = char(badCrc[idat + 6] ^ 0x55);
    rows.push_back({"PNG with a damaged data chunk", badCrc, F::Png});
    std::string badJpeg = s.bytes("photo.jpg");
    badJpeg.resize(badJpeg.find("\xFF\xDA") + 2);  // nothing after the start of scan
    rows.push_back({"JPEG ending at its scan header", badJpeg, F::Jpeg});
    std::string hugeBmp = s.bytes("bmp24.bmp");
    hugeBmp.replace(18, 8, std::string("\xFF\xFF\x00\x00\xFF\xFF\x00\x00", 8));
    rows.push_back({"BMP claiming 65535 x 65535", hugeBmp, F::Bmp});
    // 8193 x 8193 is over 64 Mpixels: two megabytes of runs must not become a 256 MB picture.
    std::string hugePcx(128, '\0');
    hugePcx[0] = 0x0A;
    hugePcx[1] = 5;
    hugePcx[2] = 1;
    hugePcx[3] = 8;
    hugePcx[8] = 0x00;
    hugePcx[9] = 0x20;
    hugePcx[10] = 0x00;
    hugePcx[11] = 0x20;  // 0..8192
    hugePcx[65] = 1;
    hugePcx[66] = 0x02;
    hugePcx[67] = 0x20;  // 8194 a line
    const std::string line = repeated(std::string("\xFF\x07", 2), 8194 / 63) + std::string("\xC5\x07", 2);
    hugePcx += repeated(line, 8193);
    hugePcx += '\x0C';
    hugePcx += std::string(768, '\x7F');
    rows.push_back({"256-colour PCX of 8193 x 8193", hugePcx, F::Pcx256});
    return rows;
}

// A JPEG whose scan data ends early is padded with grey by libjpeg even when an end marker
// follows; it is cut short all the same. The last row is the case a fuzzer found: a few hundred
// bytes declaring 16384 x 4096 pixels became a 256 MB grey picture.
inline std::vector<BrokenRow> cutJpegScans() {
    const Samples& s = samples();
    // The bytes up to the middle of the scan data of the last start of scan, then an end marker.
    auto cutLastScan = [](const std::string& whole) {
        const std::size_t scan = whole.rfind("\xFF\xDA");
        const std::size_t data = scan + 2 + ((static_cast<unsigned char>(whole[scan + 2]) << 8) |
                                             static_cast<unsigned char>(whole[scan + 3]));
        return whole.substr(0, data + (whole.size() - 2 - data) / 2) + std::string("\xFF\xD9", 2);
    };
    std::string huge = s.bytes("photo.jpg");
    const std::size_t frame = huge.find("\xFF\xC0");
    huge.replace(frame + 5, 4, std::string("\x10\x00\x40\x00", 4));  // 4096 rows of 16384
    return {
        {"scan cut in half, then an end marker", cutLastScan(s.bytes("photo.jpg")), PictureFormat::Jpeg},
        {"last progressive scan cut in half, then an end marker",
         cutLastScan(s.bytes("progressive.jpg")), PictureFormat::Jpeg},
        {"16384 x 4096 declared in a few hundred bytes", huge, PictureFormat::Jpeg},
    };
}

}  // namespace pictures
