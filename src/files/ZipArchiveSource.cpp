// The archive as minizip reads it: positioned reads through two buffered windows.
#include "files/ZipArchiveSource.h"

#include <algorithm>
#include <cstring>

namespace exam::zip {

namespace {

constexpr std::size_t WindowSize = 64 * 1024;

}  // namespace

ZipArchiveSource::ZipArchiveSource(fs::File& file, std::uint64_t size) : file_(file), size_(size) {}

std::size_t ZipArchiveSource::read(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        auto hit = std::find_if(windows_.begin(), windows_.end(),
                                [&](const Window& w) { return w.holds(position_); });
        if (hit == windows_.end()) {
            // The window used longest ago moves here.
            hit = std::min_element(windows_.begin(), windows_.end(),
                                   [](const Window& a, const Window& b) {
                                       return a.lastUse < b.lastUse;
                                   });
            hit->start = position_;
            if (!fill(*hit)) break;
        }
        hit->lastUse = ++uses_;
        const std::size_t at = std::size_t(position_ - hit->start);
        const std::size_t take = std::min(n - done, hit->bytes.size() - at);
        std::memcpy(out + done, hit->bytes.data() + at, take);
        done += take;
        position_ += take;
    }
    return done;
}

bool ZipArchiveSource::fill(Window& window) {
    window.bytes.resize(WindowSize);
    const std::int64_t got = file_.readAt(window.start, window.bytes.data(), window.bytes.size());
    if (got <= 0) {
        window.bytes.clear();
        failed_ = got < 0;
        return false;
    }
    window.bytes.resize(std::size_t(got));
    return true;
}

zlib_filefunc64_def ZipArchiveSource::callbacks() {
    return {open, readCallback, write, tell, seekCallback, close, error, this};
}

voidpf ZCALLBACK ZipArchiveSource::open(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK ZipArchiveSource::readCallback(voidpf, voidpf stream, void* buf, uLong size) {
    return uLong(static_cast<ZipArchiveSource*>(stream)->read(static_cast<char*>(buf), size));
}

uLong ZCALLBACK ZipArchiveSource::write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK ZipArchiveSource::tell(voidpf, voidpf stream) {
    return static_cast<ZipArchiveSource*>(stream)->position_;
}

long ZCALLBACK ZipArchiveSource::seekCallback(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<ZipArchiveSource*>(stream);
    const std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                               : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->position_
                                                                  : s->size_;
    s->position_ = base + offset;
    return 0;
}

int ZCALLBACK ZipArchiveSource::close(voidpf, voidpf) { return 0; }

int ZCALLBACK ZipArchiveSource::error(voidpf, voidpf stream) {
    return static_cast<ZipArchiveSource*>(stream)->failed_ ? 1 : 0;
}

}  // namespace exam::zip
