#include "files/DeflatePool.h"

#include <system_error>

namespace exam::zip {

DeflatePool::DeflatePool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) {
        // Fewer threads than asked only make the pack slower, never different.
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

DeflatePool::~DeflatePool() {
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void DeflatePool::submit(DeflatePiece* piece) {
    {
        std::lock_guard lock(mutex_);
        piece->compressed = false;
        queue_.push_back(piece);
    }
    queued_.notify_one();
}

void DeflatePool::wait(DeflatePiece* piece) {
    std::unique_lock lock(mutex_);
    while (!piece->compressed) {
        if (queue_.empty()) {
            finished_.wait(lock);
            continue;
        }
        // The oldest queued piece is the one waited for, or comes before it.
        DeflatePiece* next = queue_.front();
        queue_.pop_front();
        ++running_;
        lock.unlock();
        run(next, ownDeflater_);
        lock.lock();
    }
}

void DeflatePool::discardQueued() {
    std::unique_lock lock(mutex_);
    queue_.clear();
    finished_.wait(lock, [this] { return running_ == 0; });
}

void DeflatePool::work() {
    PieceDeflater deflater;
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        DeflatePiece* next = queue_.front();
        queue_.pop_front();
        ++running_;
        lock.unlock();
        run(next, deflater);
        lock.lock();
    }
}

void DeflatePool::run(DeflatePiece* piece, PieceDeflater& deflater) {
    deflater.compress(*piece);
    {
        std::lock_guard lock(mutex_);
        piece->compressed = true;
        --running_;
    }
    finished_.notify_all();
}

}  // namespace exam::zip
