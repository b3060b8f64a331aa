// ZipEntryData: the data of one file entry, read from the archive with positioned reads and
// handed on in pieces: a small deflated entry inflated whole with libdeflate, a large one
// inflated with zlib a piece at a time, a stored one copied a piece at a time. Every piece
// counts into the CRC-32 and the size; the last piece says whether the entry came out exactly
// as its records say. When it did not, nothing is concluded here: the unpacker then reads that
// entry again the way a damaged entry has always been read, so that what a damaged entry leaves
// behind does not depend on this shortcut. Any thread; one object on one thread at a time.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "files/FileSystem.h"
#include "files/ZipBufferPool.h"

struct libdeflate_decompressor;

namespace exam::zip {

// Where an entry's data lies and what its records say it comes to.
struct EntryLayout {
    std::uint64_t offset = 0;  // of the data, from the start of the file
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool deflated = false;
};

struct DataPiece {
    PooledBuffer buffer;
    std::size_t size = 0;
    bool last = false;
    bool intact = true;  // meaningful on the last piece: the whole entry matched its records
};

class ZipEntryData {
public:
    // Borrows the archive, the pool and the decompressor; `archiveSize` bounds every read.
    ZipEntryData(fs::File& archive, std::uint64_t archiveSize, const EntryLayout& layout,
                 ZipBufferPool& pool, libdeflate_decompressor* decompressor);
    ~ZipEntryData();
    ZipEntryData(const ZipEntryData&) = delete;
    ZipEntryData& operator=(const ZipEntryData&) = delete;

    DataPiece next();
    bool done() const { return done_; }

private:
    enum class Way { Whole, Stored, Inflated, Refused };
    Way chooseWay(std::uint64_t archiveSize) const;
    DataPiece whole();
    DataPiece stored();
    DataPiece inflated();
    bool refill();
    DataPiece finish(DataPiece piece, bool intact);

    fs::File& archive_;
    const EntryLayout layout_;
    ZipBufferPool& pool_;
    libdeflate_decompressor* decompressor_;
    Way way_;
    std::uint64_t produced_ = 0;
    std::uint64_t consumed_ = 0;  // compressed bytes read
    std::uint32_t crc_ = 0;
    z_stream stream_ {};
    bool streamOpen_ = false;
    PooledBuffer input_;
    bool done_ = false;
};

}  // namespace exam::zip
