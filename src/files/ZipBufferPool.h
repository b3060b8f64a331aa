// ZipBufferPool: the unpack's data buffers, handed back after use and given out again, so that
// entry after entry reuses memory already mapped instead of touching fresh pages. Sizes are
// rounded up to a power of two; at most a bounded number of bytes is kept. Shared by the
// reading and the writing thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace exam::zip {

struct PooledBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    char* data() const { return bytes.get(); }
};

class ZipBufferPool {
public:
    // A buffer of at least `size` bytes, contents undefined.
    PooledBuffer take(std::size_t size);
    // Keeps the buffer for a later take, or frees it when enough are kept.
    void give(PooledBuffer buffer);

private:
    std::mutex mutex_;
    std::vector<PooledBuffer> free_;
    std::size_t kept_ = 0;
};

}  // namespace exam::zip
