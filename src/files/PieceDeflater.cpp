#include "files/PieceDeflater.h"

#include <cstring>

namespace exam::zip {

namespace {

constexpr int Level = 8;
constexpr int RawWindowBits = -15;  // no zlib header or trailer: ZIP wants raw deflate data
// The largest hash table: a little faster and a little smaller output at level 8.
constexpr int MemLevel = 9;

}  // namespace

PieceDeflater::PieceDeflater() {
    ready_ = deflateInit2(&z_, Level, Z_DEFLATED, RawWindowBits, MemLevel, Z_DEFAULT_STRATEGY) ==
             Z_OK;
}

PieceDeflater::~PieceDeflater() {
    if (ready_) deflateEnd(&z_);
}

bool PieceDeflater::begin(const DeflatePiece& piece) {
    if (!ready_ || deflateReset(&z_) != Z_OK) return false;
    if (piece.dictionarySize == 0) return true;
    return deflateSetDictionary(&z_, piece.dictionary.get(), uInt(piece.dictionarySize)) == Z_OK;
}

void PieceDeflater::compress(DeflatePiece& piece) {
    if (piece.method == DeflatePiece::Method::Store) return;
    if (!begin(piece)) {
        piece.ok = false;
        return;
    }
    // A sync flush leaves the stream on a byte boundary without ending it, so the next piece,
    // compressed on its own, can follow directly.
    const int flush = piece.end == DeflatePiece::End::Final ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t capacity = deflateBound(&z_, uLong(piece.size)) + 16;
    piece.output.reset(new unsigned char[capacity]);
    z_.next_in = piece.input.get();
    z_.avail_in = uInt(piece.size);
    std::size_t produced = 0;
    for (;;) {
        z_.next_out = piece.output.get() + produced;
        z_.avail_out = uInt(capacity - produced);
        const int status = deflate(&z_, flush);
        produced = capacity - z_.avail_out;
        if (status == Z_STREAM_ERROR) {
            piece.ok = false;
            return;
        }
        // A finish is done when the stream ended; a sync flush when deflate had room to spare.
        if (flush == Z_FINISH ? status == Z_STREAM_END : z_.avail_out != 0) break;
        auto larger = std::make_unique<unsigned char[]>(capacity * 2);
        std::memcpy(larger.get(), piece.output.get(), produced);
        piece.output = std::move(larger);
        capacity *= 2;
    }
    piece.outputSize = produced;
}

}  // namespace exam::zip
