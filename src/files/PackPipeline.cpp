#include "files/PackPipeline.h"

#include "files/FileSystem.h"

namespace exam::zip {

PackPipeline::PackPipeline(ArchiveWriter& writer, const ZipArchiver::ProgressHandler* progress,
                           std::int32_t total, unsigned threads, Budget budget)
    : writer_(writer),
      progress_(progress),
      total_(total),
      budget_(budget),
      pool_(std::make_unique<DeflatePool>(threads)) {}

PackPipeline::~PackPipeline() { dropQueued(); }

void PackPipeline::addFolder(const Text& name) {
    if (stopped()) return;
    steps_.push_back({Step::Kind::Folder, name, nullptr, std::nullopt, std::nullopt});
}

void PackPipeline::addPiece(std::unique_ptr<DeflatePiece> piece,
                            std::optional<EntryRecord> record, std::optional<FileEnd> end) {
    if (stopped()) return;
    queuedBytes_ += piece->capacity;
    if (piece->method == DeflatePiece::Method::Deflate) pool_->submit(piece.get());
    steps_.push_back({Step::Kind::Piece, Text(), std::move(piece), std::move(record),
                      std::move(end)});
}

void PackPipeline::addFailure() {
    if (stopped()) return;
    steps_.push_back({Step::Kind::Failure, Text(), nullptr, std::nullopt, std::nullopt});
}

void PackPipeline::keepWithinBudget() {
    while (!steps_.empty() &&
           (queuedBytes_ > budget_.bytes || steps_.size() > budget_.steps))
        writeOldest();
}

void PackPipeline::finish() {
    while (!steps_.empty()) writeOldest();
    pool_.reset();
}

void PackPipeline::writeOldest() {
    // Taken off the queue first: a stop while it is written drops the rest of the queue.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.piece) queuedBytes_ -= step.piece->capacity;
    switch (step.kind) {
    case Step::Kind::Folder:
        writeFolder(step.folder);
        break;
    case Step::Kind::Piece:
        writePiece(step);
        break;
    case Step::Kind::Failure:
        fail();
        break;
    }
}

void PackPipeline::writeFolder(const Text& name) {
    const std::uint64_t offset = writer_.position();
    if (offset > Max32) return fail();
    // A folder entry carries the moment it is written.
    const std::int64_t now = fs::currentTime();
    EntryRecord e;
    e.name = name.bytes() + "/";
    e.dosTime = dosDateTime(now);
    e.modified = e.accessed = e.created = timestampSeconds(now);
    e.attributes = FolderAttributes;
    e.offset = static_cast<std::uint32_t>(offset);
    writer_.put(localHeader(e));
    writer_.addCentral(e);
    if (!writer_.ok()) return fail();
    entryDone();
}

void PackPipeline::writePiece(Step& step) {
    if (step.record) {
        const std::uint64_t offset = writer_.position();
        if (offset > Max32) return fail();
        current_ = *step.record;
        current_.offset = static_cast<std::uint32_t>(offset);
        writer_.put(localHeader(current_));
        currentData_ = writer_.position();
    }
    DeflatePiece& piece = *step.piece;
    if (piece.method == DeflatePiece::Method::Deflate) pool_->wait(&piece);
    if (!piece.ok) return fail();
    writer_.put(reinterpret_cast<const char*>(piece.data()), piece.dataSize());
    if (!step.end) return;

    // The whole file is in: its header gets the final CRC-32 and sizes.
    const std::uint64_t compressed = writer_.position() - currentData_;
    if (step.end->sizeChanged || step.end->size > Max32 || compressed > Max32 || !writer_.ok())
        return fail();
    current_.crc = step.end->crc;
    current_.size = static_cast<std::uint32_t>(step.end->size);
    current_.compressedSize = static_cast<std::uint32_t>(compressed);
    writer_.patch(current_.offset, localHeader(current_));
    writer_.addCentral(current_);
    if (!writer_.ok()) return fail();
    entryDone();
}

void PackPipeline::entryDone() {
    ++done_;
    if (progress_ && !reportProgress(*progress_, done_, total_)) {
        cancelled_ = true;
        dropQueued();
    }
}

void PackPipeline::fail() {
    failed_ = true;
    dropQueued();
}

void PackPipeline::dropQueued() {
    if (pool_) pool_->discardQueued();
    steps_.clear();
    queuedBytes_ = 0;
}

}  // namespace exam::zip
