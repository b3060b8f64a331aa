// Unpacking walks the archive with minizip's unzip interface. All file access goes through
// FileSystem, minizip included (its file callbacks are served from an open fs::File).
//
// Entry data is read and inflated by ZipEntryReader, on a second thread when there is one; this
// thread takes the entries in archive order and does everything that touches the target folder,
// so the order of effects is that of a plain walk: each entry is created and written before the
// next one is looked at, the first failing entry ends the unpack, and progress is reported here.
// An entry whose data the reader could not vouch for is read again here the exact way
// (copyExactly), so that a damaged entry fails as it always has and leaves the same file behind.
#include "files/ZipUnpacker.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "files/ZipArchiveSource.h"
#include "files/ZipEntryReader.h"
#include "files/ZipFormat.h"

namespace exam::zip {

namespace {

constexpr std::size_t UnpackPiece = 16 * 1024;  // unpacked bytes taken from minizip at once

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

std::unique_ptr<fs::File> createTarget(const std::string& path) {
    return fs::File::open(path, fs::File::Write, fs::File::Creation::CreateAlways,
                          fs::File::ShareNone);
}

}  // namespace

ZipUnpacker::ZipUnpacker(const ZipArchiver::ProgressHandler& progress, unsigned threads,
                         ZipArchiver::ExistingFiles existing)
    : progress_(progress), threads_(std::max(threads, 1u)), existing_(existing) {}

ZipUnpacker::~ZipUnpacker() {
    if (exactZip_) unzClose(exactZip_);
}

std::int32_t ZipUnpacker::unpack(const Text& archive, const Text& folder) {
    if (archive.empty() || folder.empty()) return -1;
    archivePath_ = fs::nativePath(archive);
    if (!fs::status(archivePath_)) return -1;
    std::string target = fs::nativePath(folder);
    if (!fs::status(target) && !fs::makeFolders(target)) return 0;
    if (target.back() != fs::separator()) target += fs::separator();

    archive_ = fs::File::open(archivePath_, fs::File::Read, fs::File::Creation::OpenExisting,
                              fs::File::ShareReadWrite);
    if (!archive_) return 0;
    archiveSize_ = archive_->statusAtOpen().size;
    ZipArchiveSource source(*archive_, archiveSize_);
    unsigned char head[32];
    if (source.read(reinterpret_cast<char*>(head), sizeof head) != sizeof head) return 0;
    if (get32(head) != LocalSignature || static_cast<std::int32_t>(get32(head + 24)) <= 0) return 0;

    // The end record nearest the end of the file must be whole: a paper cut off inside it is
    // not an archive, whatever the bytes behind the cut would have said.
    {
        const std::uint64_t window = std::min<std::uint64_t>(archiveSize_, 0xFFFF);
        std::string tail(window, '\0');
        source.seek(archiveSize_ - window);
        if (source.read(tail.data(), tail.size()) != tail.size()) return 0;
        auto end = tail.rfind(std::string("PK\x05\x06", 4));
        if (end == std::string::npos || tail.size() - end < 22) return 0;
        source.seek(0);
    }
    zlib_filefunc64_def callbacks = source.callbacks();
    unzFile zip = unzOpen2_64(archivePath_.c_str(), &callbacks);
    if (!zip) return 0;
    UnzipCloser closer(zip);
    unz_global_info64 global {};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return 0;

    std::uint64_t readable = 0;
    for (int err = unzGoToFirstFile(zip); err == UNZ_OK; err = unzGoToNextFile(zip)) ++readable;

    ZipEntryReader reader(zip, *archive_, archiveSize_, global.number_entry, target,
                          threads_ > 1 ? ZipEntryReader::Mode::Ahead
                                       : ZipEntryReader::Mode::Inline);
    return unpackEntries(reader, readable, target);
}

std::int32_t ZipUnpacker::unpackEntries(ZipEntryReader& reader, std::uint64_t readable,
                                        const std::string& target) {
    std::set<std::string> madeFolders = {target};
    for (;;) {
        const ArchiveEntry entry = reader.nextEntry();
        switch (entry.kind) {
        case ArchiveEntry::Kind::End: reportProgress(progress_, 100, 100); return 1;
        case ArchiveEntry::Kind::Unreadable: return 1;
        case ArchiveEntry::Kind::Refused: return 0;
        case ArchiveEntry::Kind::Folder:
            if (!fs::makeFolders(entry.path)) return 0;
            madeFolders.insert(entry.path.back() == fs::separator() ? entry.path
                                                                    : entry.path + fs::separator());
            break;
        case ArchiveEntry::Kind::File:
            if (!writeFile(reader, entry, madeFolders)) return 0;
            break;
        }
        if (!reportProgress(progress_, std::int64_t(entry.index), std::int64_t(readable)))
            return 1;
    }
}

bool ZipUnpacker::writeFile(ZipEntryReader& reader, const ArchiveEntry& entry,
                            std::set<std::string>& madeFolders) {
    const std::string& path = entry.path;
    if (existing_ == ZipArchiver::ExistingFiles::Keep && fs::status(path)) {
        // What is there stays as it is; the entry's data is passed over.
        for (;;) {
            DataPiece piece = reader.nextPiece();
            const bool last = piece.last;
            reader.recycle(std::move(piece));
            if (last) return true;
        }
    }
    fs::resetAttributes(path);
    const std::string parent = path.substr(0, path.rfind(fs::separator()) + 1);
    if (!madeFolders.count(parent)) {
        if (!fs::makeFolders(parent)) return false;
        madeFolders.insert(parent);
    }
    auto out = createTarget(path);
    if (!out) return false;
    for (;;) {
        DataPiece piece = reader.nextPiece();
        if (piece.size > 0 && !out->writeAll(piece.buffer.data(), piece.size)) return false;
        const bool last = piece.last, intact = piece.intact;
        reader.recycle(std::move(piece));
        if (!last) continue;
        if (intact) break;
        out.reset();
        out = createTarget(path);
        if (!out || !copyExactly(entry, *out)) return false;
        break;
    }
    const std::int64_t dosTime = fs::fromLocalTime(entry.dosTime);
    out->setTimes(entry.times.modified.value_or(dosTime), entry.times.accessed.value_or(dosTime));
    out.reset();
    fs::resetAttributes(path);
    return true;
}

// The entry read and inflated with minizip, 16 KiB at a time, its CRC-32 and size checked.
// False when it can't be read or inflated, the file can't be written, or the data does not
// match the records: a damaged entry must not leave a paper file that looks fine.
bool ZipUnpacker::copyExactly(const ArchiveEntry& entry, fs::File& out) {
    if (!exactZip_) {
        exactSource_ = std::make_unique<ZipArchiveSource>(*archive_, archiveSize_);
        zlib_filefunc64_def callbacks = exactSource_->callbacks();
        exactZip_ = unzOpen2_64(archivePath_.c_str(), &callbacks);
        if (!exactZip_) return false;
    }
    unzFile zip = exactZip_;
    unz_file_info64 info {};
    if (unzGoToFilePos64(zip, &entry.position) != UNZ_OK ||
        unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(zip) != UNZ_OK)
        return false;
    std::vector<char> piece(UnpackPiece);
    std::uint32_t crc = crc32(0, nullptr, 0);
    std::uint64_t written = 0;
    for (;;) {
        int got = unzReadCurrentFile(zip, piece.data(), unsigned(piece.size()));
        if (got < 0 || (got > 0 && !out.writeAll(piece.data(), std::size_t(got)))) {
            unzCloseCurrentFile(zip);
            return false;
        }
        if (got == 0) break;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), uInt(got));
        written += std::uint64_t(got);
    }
    return unzCloseCurrentFile(zip) == UNZ_OK && crc == info.crc &&
           written == info.uncompressed_size;
}

}  // namespace exam::zip
