// ZipArchiveSource: minizip's file callbacks served from an open archive file by positioned
// reads, so that several unzFile handles (the walk on the reading thread, an exact copy on the
// calling thread) can read one fs::File at once. minizip reads headers a few bytes at a time:
// two windows of the file are kept, one for the central directory and one for the local headers,
// which the walk visits in turns. Borrows the file; one handle uses one source, on one thread.
#pragma once

#include <unzip.h>

#include <array>
#include <cstdint>
#include <string>

#include "files/FileSystem.h"

namespace exam::zip {

class ZipArchiveSource {
public:
    ZipArchiveSource(fs::File& file, std::uint64_t size);
    ZipArchiveSource(const ZipArchiveSource&) = delete;
    ZipArchiveSource& operator=(const ZipArchiveSource&) = delete;

    // Bytes copied from the current position on, which moves past them.
    std::size_t read(char* out, std::size_t n);
    void seek(std::uint64_t position) { position_ = position; }
    std::uint64_t size() const { return size_; }
    // The callbacks for unzOpen2_64, this source as their stream.
    zlib_filefunc64_def callbacks();

private:
    struct Window {
        std::string bytes;
        std::uint64_t start = 0;
        std::uint64_t lastUse = 0;
        bool holds(std::uint64_t at) const { return at >= start && at < start + bytes.size(); }
    };
    bool fill(Window& window);

    static voidpf ZCALLBACK open(voidpf opaque, const void*, int);
    static uLong ZCALLBACK readCallback(voidpf, voidpf stream, void* buf, uLong size);
    static uLong ZCALLBACK write(voidpf, voidpf, const void*, uLong);
    static ZPOS64_T ZCALLBACK tell(voidpf, voidpf stream);
    static long ZCALLBACK seekCallback(voidpf, voidpf stream, ZPOS64_T offset, int origin);
    static int ZCALLBACK close(voidpf, voidpf);
    static int ZCALLBACK error(voidpf, voidpf stream);

    fs::File& file_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::array<Window, 2> windows_;
    std::uint64_t uses_ = 0;
    bool failed_ = false;
};

}  // namespace exam::zip
