// JPEG pictures through libjpeg. libjpeg's default error handler ends the process, so errors
// jump back here instead; a file or a scan cut short (libjpeg only warns and pads it with grey)
// counts as corrupt as well.
#include <stdio.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "ui/Picture.h"

namespace exam {
namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    bool truncated = false;
};

[[noreturn]] void errorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Scan data that ends before the picture does, at the end of the bytes or at a marker that came
// too early, would be padded with grey. Such a picture is cut short, and decoding stops at once:
// the padding of a few hundred bytes that declare 16384 x 4096 pixels takes a second.
void emitMessage(j_common_ptr info, int level) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    if (level >= 0) return;
    if (err->base.msg_code == JWRN_JPEG_EOF || err->base.msg_code == JWRN_HIT_MARKER) {
        err->truncated = true;
        std::longjmp(err->jump, 1);
    }
}

void outputMessage(j_common_ptr) {}


// Everything that must survive a longjmp lives outside the function that calls setjmp.
struct Decoder {
    jpeg_decompress_struct info{};
    ErrorManager err{};
    std::vector<unsigned char> row;
    PictureFrame frame;

    ~Decoder() { jpeg_destroy_decompress(&info); }

    // Returns false on any error; a longjmp lands in decode().
    bool run(std::string_view bytes) {
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<unsigned long>(bytes.size()));
        if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
        if (info.image_width == 0 || info.image_height == 0 ||
            info.image_width > static_cast<unsigned>(kMaxPictureSide) ||
            info.image_height > static_cast<unsigned>(kMaxPictureSide) ||
            static_cast<long long>(info.image_width) * info.image_height > kMaxPicturePixels) {
            return false;
        }
        const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
        info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
        jpeg_start_decompress(&info);
        const int channels = info.output_components;
        if ((cmyk && channels != 4) || (!cmyk && channels != 3)) return false;
        const std::size_t width = info.output_width;
        frame.pixels.resize(width * info.output_height);
        row.resize(width * static_cast<std::size_t>(channels));
        while (info.output_scanline < info.output_height) {
            const std::size_t y = info.output_scanline;
            JSAMPROW rows[1] = {row.data()};
            if (jpeg_read_scanlines(&info, rows, 1) != 1) return false;
            std::uint32_t* out = frame.pixels.data() + y * width;
            for (std::size_t x = 0; x < width; ++x) {
                const unsigned char* p = row.data() + x * static_cast<std::size_t>(channels);
                if (cmyk) {
                    // Adobe writes CMYK inverted: the stored values are already 255 - ink.
                    const int k = p[3];
                    out[x] = opaquePixel(p[0] * k / 255, p[1] * k / 255, p[2] * k / 255);
                } else {
                    out[x] = opaquePixel(p[0], p[1], p[2]);
                }
            }
        }
        frame.width = static_cast<int>(info.output_width);
        frame.height = static_cast<int>(info.output_height);
        jpeg_finish_decompress(&info);
        return !err.truncated;
    }
};

}  // namespace

PictureFrame decodeJpeg(std::string_view bytes) {
    Decoder d;
    d.info.err = jpeg_std_error(&d.err.base);
    d.err.base.error_exit = errorExit;
    d.err.base.emit_message = emitMessage;
    d.err.base.output_message = outputMessage;
    if (setjmp(d.err.jump) != 0) return {};
    jpeg_create_decompress(&d.info);
    if (!d.run(bytes)) return {};
    return std::move(d.frame);
}

}  // namespace exam
