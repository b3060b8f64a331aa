// PackPipeline: the entries of a pack between the walk and the archive. The walk, on the thread
// running the pack, queues every entry in walk order: a folder entry, or a file entry as the
// pieces of its data, the first carrying the entry's record and the last its CRC-32 and size.
// The pieces are compressed on the DeflatePool's threads meanwhile; the pipeline writes the
// entries to the archive strictly in the order queued, on the thread running the pack, and
// raises the progress event after each, there too. So the archive's bytes depend only on what
// was queued, never on the number of threads or their timing.
//
// Memory is bounded by the walk calling keepWithinBudget() after each piece: it writes the
// oldest entries until the pieces not yet written fit the budget. A handler that cancels, or an
// entry that fails, stops the pipeline: whatever is queued behind it is dropped unwritten. The
// pool's threads are joined by finish() and by the destructor, on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "core/Text.h"
#include "files/ArchiveWriter.h"
#include "files/DeflatePiece.h"
#include "files/DeflatePool.h"
#include "files/ZipArchiver.h"
#include "files/ZipFormat.h"

namespace exam::zip {

class PackPipeline {
public:
    struct Budget {
        std::size_t bytes;  // input bytes of pieces queued and not yet written
        std::size_t steps;  // entries and pieces queued and not yet written
    };
    // `progress` is borrowed, null for a pack that raises no events; `total` is the count of
    // entries the percentages are taken of. `writer` is borrowed.
    PackPipeline(ArchiveWriter& writer, const ZipArchiver::ProgressHandler* progress,
                 std::int32_t total, unsigned threads, Budget budget);
    ~PackPipeline();
    PackPipeline(const PackPipeline&) = delete;
    PackPipeline& operator=(const PackPipeline&) = delete;

    struct FileEnd {
        std::uint32_t crc = 0;
        std::uint64_t size = 0;     // bytes read
        bool sizeChanged = false;  // the file did not keep the size it had when opened
    };
    void addFolder(const Text& name);
    // One piece of a file's data; `record` (all but the offset, CRC-32 and sizes) comes with
    // the file's first piece, `end` with its last.
    void addPiece(std::unique_ptr<DeflatePiece> piece, std::optional<EntryRecord> record,
                  std::optional<FileEnd> end);
    // An entry that could not be made: the pack fails when the archive gets to it.
    void addFailure();

    void keepWithinBudget();
    // Writes everything queued, unless the pipeline stops first, and joins the threads.
    void finish();
    // Cancelled or failed: nothing more is written, nothing more needs to be queued.
    bool stopped() const { return cancelled_ || failed_; }
    bool failed() const { return failed_; }

private:
    // One entry, or one piece of a file entry, waiting to be written.
    struct Step {
        enum class Kind { Folder, Piece, Failure } kind;
        Text folder;
        std::unique_ptr<DeflatePiece> piece;
        std::optional<EntryRecord> record;
        std::optional<FileEnd> end;
    };

    void writeOldest();
    void writeFolder(const Text& name);
    void writePiece(Step& step);
    void entryDone();
    void fail();
    void dropQueued();

    ArchiveWriter& writer_;
    const ZipArchiver::ProgressHandler* progress_;
    std::int32_t total_;
    std::int32_t done_ = 0;
    Budget budget_;
    std::size_t queuedBytes_ = 0;
    bool cancelled_ = false;
    bool failed_ = false;
    EntryRecord current_;          // the file entry being written
    std::uint64_t currentData_ = 0;  // where its data starts
    std::deque<Step> steps_;
    // Declared last: destroyed first, so its threads are joined while the pieces still exist.
    std::unique_ptr<DeflatePool> pool_;
};

}  // namespace exam::zip
