// Unpacking walks the archive with minizip's unzip interface and inflates with zlib. All file
// access goes through FileSystem, minizip included (its file callbacks are served from an open
// fs::File).
#include "files/ZipUnpacker.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "files/FileSystem.h"
#include "files/ZipFormat.h"

namespace exam::zip {

namespace {

constexpr std::size_t ReadBuffer = 64 * 1024;    // archive bytes read at once
constexpr std::size_t UnpackPiece = 16 * 1024;   // unpacked bytes taken from minizip at once

// minizip's file callbacks over one open fs::File, with a read buffer: minizip reads headers
// a few bytes at a time.
struct ArchiveSource {
    std::unique_ptr<fs::File> file;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    std::string buffer;
    std::uint64_t bufferStart = 0;
    bool failed = false;

    std::size_t read(char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            if (position >= bufferStart && position < bufferStart + buffer.size()) {
                std::size_t at = std::size_t(position - bufferStart);
                std::size_t take = std::min(n - done, buffer.size() - at);
                std::memcpy(out + done, buffer.data() + at, take);
                done += take;
                position += take;
                continue;
            }
            buffer.resize(ReadBuffer);
            std::int64_t got = file->readAt(position, buffer.data(), buffer.size());
            if (got <= 0) {
                buffer.clear();
                failed = got < 0;
                break;
            }
            buffer.resize(std::size_t(got));
            bufferStart = position;
        }
        return done;
    }
};

voidpf ZCALLBACK sourceOpen(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK sourceRead(voidpf, voidpf stream, void* buf, uLong size) {
    return uLong(static_cast<ArchiveSource*>(stream)->read(static_cast<char*>(buf), size));
}
uLong ZCALLBACK sourceWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK sourceTell(voidpf, voidpf stream) {
    return static_cast<ArchiveSource*>(stream)->position;
}
long ZCALLBACK sourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<ArchiveSource*>(stream);
    std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                         : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->position
                                                            : s->size;
    s->position = base + offset;
    return 0;
}
int ZCALLBACK sourceClose(voidpf, voidpf) { return 0; }
int ZCALLBACK sourceError(voidpf, voidpf stream) {
    return static_cast<ArchiveSource*>(stream)->failed ? 1 : 0;
}

// The entry's name as a native path below the target folder, or nothing when the name would
// reach outside it: a ".." part, a leading "/" or "\", a drive letter.
std::optional<std::string> confinedName(const Text& name) {
    std::string path = fs::nativePath(name);
    if (path.empty() || path[0] == '/') return {};
    if (path.size() >= 2 && path[1] == ':') return {};
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return {};
        start = end + 1;
    }
    return path;
}

class UnzipCloser {
public:
    explicit UnzipCloser(unzFile zip) : zip_(zip) {}
    ~UnzipCloser() {
        if (zip_) unzClose(zip_);
    }
    UnzipCloser(const UnzipCloser&) = delete;
    UnzipCloser& operator=(const UnzipCloser&) = delete;

private:
    unzFile zip_;
};

}  // namespace

ZipUnpacker::ZipUnpacker(const ZipArchiver::ProgressHandler& progress, unsigned threads)
    : progress_(progress), threads_(std::max(threads, 1u)) {}

std::int32_t ZipUnpacker::unpack(const Text& archive, const Text& folder) {
    if (archive.empty() || folder.empty()) return -1;
    const std::string archivePath = fs::nativePath(archive);
    if (!fs::status(archivePath)) return -1;
    std::string target = fs::nativePath(folder);
    if (!fs::status(target) && !fs::makeFolders(target)) return 0;
    if (target.back() != '/') target += '/';

    ArchiveSource source;
    source.file = fs::File::open(archivePath, fs::File::Read, fs::File::Creation::OpenExisting,
                                 fs::File::ShareReadWrite);
    if (!source.file) return 0;
    source.size = source.file->statusAtOpen().size;
    unsigned char head[32];
    if (source.read(reinterpret_cast<char*>(head), sizeof head) != sizeof head) return 0;
    if (get32(head) != LocalSignature || static_cast<std::int32_t>(get32(head + 24)) <= 0) return 0;

    // The end record nearest the end of the file must be whole: a paper cut off inside it is
    // not an archive, whatever the bytes behind the cut would have said.
    {
        const std::uint64_t window = std::min<std::uint64_t>(source.size, 0xFFFF);
        std::string tail(window, '\0');
        source.position = source.size - window;
        if (source.read(tail.data(), tail.size()) != tail.size()) return 0;
        auto end = tail.rfind(std::string("PK\x05\x06", 4));
        if (end == std::string::npos || tail.size() - end < 22) return 0;
        source.position = 0;
    }
    zlib_filefunc64_def callbacks {sourceOpen, sourceRead,  sourceWrite, sourceTell,
                                   sourceSeek, sourceClose, sourceError, &source};
    unzFile zip = unzOpen2_64(archivePath.c_str(), &callbacks);
    if (!zip) return 0;
    UnzipCloser closer(zip);
    unz_global_info64 global {};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return 0;

    std::uint64_t readable = 0;
    for (int err = unzGoToFirstFile(zip); err == UNZ_OK; err = unzGoToNextFile(zip)) ++readable;

    return unpackEntries(zip, global.number_entry, readable, target);
}

std::int32_t ZipUnpacker::unpackEntries(void* handle, std::uint64_t entries,
                                        std::uint64_t readable, const std::string& target) {
    unzFile zip = handle;
    std::set<std::string> madeFolders = {target};
    std::vector<char> name(65536);
    std::vector<unsigned char> extra(65536);
    std::vector<char> piece(UnpackPiece);

    for (std::uint64_t index = 0; index < entries; ++index) {
        int err = index == 0 ? unzGoToFirstFile(zip) : unzGoToNextFile(zip);
        unz_file_info64 info {};
        if (err != UNZ_OK ||
            unzGetCurrentFileInfo64(zip, &info, name.data(), uLong(name.size() - 1), nullptr,
                                    0, nullptr, 0) != UNZ_OK)
            return 1;
        // No password is ever known, and another method can't be read: the entry is unreadable.
        if ((info.flag & 1) || (info.compression_method != 0 && info.compression_method != 8))
            return 1;
        if (unzOpenCurrentFile(zip) != UNZ_OK) return 1;
        name[std::min<std::size_t>(info.size_filename, name.size() - 1)] = 0;
        const Text entry(name.data());
        auto inside = confinedName(entry);
        if (!inside) {
            unzCloseCurrentFile(zip);
            return 0;
        }
        const std::string path = target + *inside;
        const bool folderEntry =
            (info.external_fa & 0x10) || (info.external_fa & 0x40000000) ||
            (path.back() == '/' && info.uncompressed_size == 0);

        if (folderEntry) {
            unzCloseCurrentFile(zip);
            if (!fs::makeFolders(path)) return 0;
            madeFolders.insert(path.back() == '/' ? path : path + "/");
        } else {
            int extraLength = unzGetLocalExtrafield(zip, extra.data(), unsigned(extra.size()));
            EntryTimes times = timesFromExtra(extra.data(), extraLength > 0 ? extraLength : 0);
            fs::resetAttributes(path);
            const std::string parent = path.substr(0, path.rfind('/') + 1);
            if (!madeFolders.count(parent)) {
                if (!fs::makeFolders(parent)) {
                    unzCloseCurrentFile(zip);
                    return 0;
                }
                madeFolders.insert(parent);
            }
            auto out = fs::File::open(path, fs::File::Write, fs::File::Creation::CreateAlways,
                                      fs::File::ShareNone);
            if (!out) {
                unzCloseCurrentFile(zip);
                return 0;
            }
            std::uint32_t crc = crc32(0, nullptr, 0);
            std::uint64_t written = 0;
            for (;;) {
                int got = unzReadCurrentFile(zip, piece.data(), unsigned(piece.size()));
                if (got < 0 || (got > 0 && !out->writeAll(piece.data(), std::size_t(got)))) {
                    unzCloseCurrentFile(zip);
                    return 0;
                }
                if (got == 0) break;
                crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), uInt(got));
                written += std::uint64_t(got);
            }
            // A damaged entry must not leave a paper file that looks fine.
            if (unzCloseCurrentFile(zip) != UNZ_OK || crc != info.crc ||
                written != info.uncompressed_size)
                return 0;
            tm_unz d = info.tmu_date;
            std::int64_t dosTime = fs::fromLocalTime(
                {int(d.tm_year), int(d.tm_mon) + 1, int(d.tm_mday), int(d.tm_hour),
                 int(d.tm_min), int(d.tm_sec)});
            out->setTimes(times.modified.value_or(dosTime), times.accessed.value_or(dosTime));
            out.reset();
            fs::resetAttributes(path);
        }
        if (!reportProgress(progress_, std::int64_t(index), std::int64_t(readable))) return 1;
    }
    reportProgress(progress_, 100, 100);
    return 1;
}

}  // namespace exam::zip
