// An entry's data in pieces. libdeflate inflates a whole buffer at about twice zlib's speed, so
// entries up to WholeLimit are inflated in one call; larger ones stream through zlib so that
// memory stays bounded whatever size an archive declares.
#include "files/ZipEntryData.h"

#include <libdeflate.h>

#include <algorithm>

namespace exam::zip {

namespace {

constexpr std::uint64_t WholeLimit = 4 * 1024 * 1024;  // inflated in one call up to this size
constexpr std::uint64_t PieceSize = 1024 * 1024;       // of a larger entry's pieces
constexpr std::uint64_t InputChunk = 256 * 1024;       // compressed bytes read at once

bool readFully(fs::File& file, std::uint64_t offset, char* out, std::uint64_t count) {
    while (count > 0) {
        const std::int64_t got = file.readAt(offset, out, std::size_t(count));
        if (got <= 0) return false;
        offset += std::uint64_t(got);
        out += got;
        count -= std::uint64_t(got);
    }
    return true;
}

std::uint32_t crcOf(std::uint32_t crc, const char* data, std::size_t size) {
    return std::uint32_t(libdeflate_crc32(crc, data, size));
}

}  // namespace

ZipEntryData::ZipEntryData(fs::File& archive, std::uint64_t archiveSize, const EntryLayout& layout,
                           ZipBufferPool& pool, libdeflate_decompressor* decompressor)
    : archive_(archive), layout_(layout), pool_(pool), decompressor_(decompressor),
      way_(chooseWay(archiveSize)) {}

ZipEntryData::~ZipEntryData() {
    if (streamOpen_) inflateEnd(&stream_);
    pool_.give(std::move(input_));
}

// Data that would reach behind the end of the file, or a stored entry whose two sizes differ,
// is left to the exact reading.
ZipEntryData::Way ZipEntryData::chooseWay(std::uint64_t archiveSize) const {
    if (layout_.offset > archiveSize || layout_.compressedSize > archiveSize - layout_.offset)
        return Way::Refused;
    if (!layout_.deflated)
        return layout_.compressedSize == layout_.size ? Way::Stored : Way::Refused;
    // A deflate stream of real data is never much longer than the data itself.
    const bool plausible = layout_.compressedSize <= layout_.size + layout_.size / 64 + 4096;
    const bool small = layout_.size <= WholeLimit && plausible && decompressor_;
    return small ? Way::Whole : Way::Inflated;
}

DataPiece ZipEntryData::next() {
    switch (way_) {
    case Way::Whole: return whole();
    case Way::Stored: return stored();
    case Way::Inflated: return inflated();
    case Way::Refused: break;
    }
    return finish({}, false);
}

DataPiece ZipEntryData::whole() {
    input_ = pool_.take(layout_.compressedSize);
    if (!readFully(archive_, layout_.offset, input_.data(), layout_.compressedSize))
        return finish({}, false);
    DataPiece piece {pool_.take(layout_.size), std::size_t(layout_.size)};
    // Without a place for the actual size, anything but exactly `size` bytes is a failure.
    const bool inflated =
        libdeflate_deflate_decompress(decompressor_, input_.data(), layout_.compressedSize,
                                      piece.buffer.data(), piece.size,
                                      nullptr) == LIBDEFLATE_SUCCESS;
    const bool intact = inflated && crcOf(0, piece.buffer.data(), piece.size) == layout_.crc;
    return finish(std::move(piece), intact);
}

DataPiece ZipEntryData::stored() {
    const std::uint64_t limit = layout_.size <= WholeLimit ? WholeLimit : PieceSize;
    const std::uint64_t count = std::min(limit, layout_.size - produced_);
    DataPiece piece {pool_.take(count), std::size_t(count)};
    if (!readFully(archive_, layout_.offset + produced_, piece.buffer.data(), count))
        return finish({}, false);
    crc_ = crcOf(crc_, piece.buffer.data(), piece.size);
    produced_ += count;
    if (produced_ < layout_.size) return piece;
    return finish(std::move(piece), crc_ == layout_.crc);
}

// Each piece has room for one byte more than the entry still lacks, so that a stream longer
// than its recorded size shows.
DataPiece ZipEntryData::inflated() {
    if (!streamOpen_) {
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return finish({}, false);
        streamOpen_ = true;
        input_ = pool_.take(InputChunk);
    }
    const std::uint64_t room = std::min(PieceSize, layout_.size - produced_ + 1);
    DataPiece piece {pool_.take(room), 0};
    stream_.next_out = reinterpret_cast<Bytef*>(piece.buffer.data());
    stream_.avail_out = uInt(room);
    int result = Z_OK;
    bool readFailed = false;
    while (stream_.avail_out > 0) {
        if (stream_.avail_in == 0 && consumed_ < layout_.compressedSize && !refill()) {
            readFailed = true;
            break;
        }
        result = inflate(&stream_, Z_NO_FLUSH);
        if (result != Z_OK) break;
    }
    piece.size = std::size_t(room - stream_.avail_out);
    crc_ = crcOf(crc_, piece.buffer.data(), piece.size);
    produced_ += piece.size;
    if (produced_ > layout_.size) return finish(std::move(piece), false);
    if (!readFailed && result == Z_OK) return piece;
    const bool intact =
        !readFailed && result == Z_STREAM_END && produced_ == layout_.size && crc_ == layout_.crc;
    return finish(std::move(piece), intact);
}

bool ZipEntryData::refill() {
    const std::uint64_t count = std::min(InputChunk, layout_.compressedSize - consumed_);
    if (!readFully(archive_, layout_.offset + consumed_, input_.data(), count)) return false;
    consumed_ += count;
    stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
    stream_.avail_in = uInt(count);
    return true;
}

DataPiece ZipEntryData::finish(DataPiece piece, bool intact) {
    piece.last = true;
    piece.intact = intact;
    done_ = true;
    if (streamOpen_) inflateEnd(&stream_);
    streamOpen_ = false;
    pool_.give(std::move(input_));
    return piece;
}

}  // namespace exam::zip
