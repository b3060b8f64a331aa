// DeflatePool: the threads that compress a pack's pieces. The thread that owns the pool (the
// one running the pack) hands pieces in with submit() and takes them back in the same order
// with wait(), compressing queued pieces itself while it waits; with a count of one, no thread
// is started at all and every piece is compressed inside wait().
//
// Pieces are borrowed: each must stay alive until wait() returned for it or discardQueued()
// has run. The destructor discards what is queued, lets the running pieces finish and joins
// every thread, so no thread outlives the pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "files/DeflatePiece.h"
#include "files/PieceDeflater.h"

namespace exam::zip {

class DeflatePool {
public:
    // `threads`: how many may compress at once, the owning thread included; at least 1.
    explicit DeflatePool(unsigned threads);
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    void submit(DeflatePiece* piece);
    // Returns once the piece is compressed.
    void wait(DeflatePiece* piece);
    // Forgets the pieces no thread has started and returns once the started ones are done.
    void discardQueued();

private:
    void work();
    // Compresses one piece with the given stream; called without the lock held.
    void run(DeflatePiece* piece, PieceDeflater& deflater);

    std::mutex mutex_;
    std::condition_variable queued_;    // a piece was queued, or the pool stops
    std::condition_variable finished_;  // a piece was compressed
    std::deque<DeflatePiece*> queue_;
    unsigned running_ = 0;
    bool stopping_ = false;
    PieceDeflater ownDeflater_;  // the owning thread's, used while it waits
    std::vector<std::thread> workers_;
};

}  // namespace exam::zip
