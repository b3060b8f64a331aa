// PieceDeflater: one zlib raw deflate stream (level 8, the largest hash table), set up once and
// reused for every piece one thread compresses. Owned by that thread; not shared.
#pragma once

#include <zlib.h>

#include "files/DeflatePiece.h"

namespace exam::zip {

class PieceDeflater {
public:
    PieceDeflater();
    ~PieceDeflater();
    PieceDeflater(const PieceDeflater&) = delete;
    PieceDeflater& operator=(const PieceDeflater&) = delete;

    // Fills the piece's output from its input, primed with its dictionary. The bytes depend on
    // the piece alone, never on the thread or on what this stream compressed before. A stored
    // piece is left as it is.
    void compress(DeflatePiece& piece);

private:
    bool begin(const DeflatePiece& piece);

    z_stream z_ {};
    bool ready_ = false;
};

}  // namespace exam::zip
