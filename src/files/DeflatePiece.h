// DeflatePiece: one piece of a file's data on its way into the archive, the unit of work that
// the pack hands to its compressing threads. The reading thread fills the input and, for a
// piece that continues a file, the 32 KiB of the file before it; the thread that compresses it
// fills the output. Whoever owns the piece must keep it alive until the DeflatePool is done
// with it.
#pragma once

#include <cstddef>
#include <memory>

namespace exam::zip {

struct DeflatePiece {
    enum class Method { Store, Deflate };
    // Deflated pieces end on a byte boundary with the stream left open, except the last one of
    // a file, which ends the stream; so a file's pieces joined in order are one deflate stream.
    enum class End { Open, Final };

    DeflatePiece(Method method, std::size_t capacity)
        : method(method), input(new unsigned char[capacity]), capacity(capacity) {}

    Method method;
    End end = End::Open;
    std::unique_ptr<unsigned char[]> input;
    std::size_t capacity;
    std::size_t size = 0;  // bytes of input
    // The last bytes of the file before this piece (at most 32 KiB), as deflate's window.
    std::unique_ptr<unsigned char[]> dictionary;
    std::size_t dictionarySize = 0;

    // Deflate only: the compressed bytes. A stored piece's data is its input.
    std::unique_ptr<unsigned char[]> output;
    std::size_t outputSize = 0;
    bool ok = true;  // false when deflate refused the piece
    bool compressed = false;  // guarded by the DeflatePool the piece was submitted to

    const unsigned char* data() const {
        return method == Method::Store ? input.get() : output.get();
    }
    std::size_t dataSize() const { return method == Method::Store ? size : outputSize; }
};

}  // namespace exam::zip
