#include "files/ZipBufferPool.h"

#include <algorithm>
#include <bit>

namespace exam::zip {

namespace {

constexpr std::size_t SmallestBuffer = 64 * 1024;
constexpr std::size_t KeptBytes = 16 * 1024 * 1024;

}  // namespace

PooledBuffer ZipBufferPool::take(std::size_t size) {
    const std::size_t capacity = std::bit_ceil(std::max(size, SmallestBuffer));
    {
        std::lock_guard lock(mutex_);
        auto fit = std::find_if(free_.begin(), free_.end(),
                                [&](const PooledBuffer& b) { return b.capacity == capacity; });
        if (fit != free_.end()) {
            PooledBuffer buffer = std::move(*fit);
            free_.erase(fit);
            kept_ -= capacity;
            return buffer;
        }
    }
    return {std::make_unique_for_overwrite<char[]>(capacity), capacity};
}

void ZipBufferPool::give(PooledBuffer buffer) {
    if (!buffer.bytes) return;
    std::lock_guard lock(mutex_);
    if (kept_ + buffer.capacity > KeptBytes) return;
    kept_ += buffer.capacity;
    free_.push_back(std::move(buffer));
}

}  // namespace exam::zip
