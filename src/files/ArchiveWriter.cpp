#include "files/ArchiveWriter.h"

namespace exam::zip {

namespace {

constexpr std::size_t WriteBuffer = 256 * 1024;  // archive bytes gathered before a write

}  // namespace

ArchiveWriter::ArchiveWriter(std::unique_ptr<fs::File> file) : file_(std::move(file)) {
    out_.reserve(WriteBuffer);
}

void ArchiveWriter::put(const char* data, std::size_t n) {
    // Large data skips the buffer once what is gathered has gone ahead of it.
    if (n >= WriteBuffer) {
        flush();
        if (ok_ && !file_->writeAll(data, n)) ok_ = false;
        flushed_ += n;
        return;
    }
    out_.append(data, n);
    if (out_.size() >= WriteBuffer) flush();
}

void ArchiveWriter::patch(std::uint64_t offset, const std::string& bytes) {
    if (offset >= flushed_) {
        out_.replace(offset - flushed_, bytes.size(), bytes);
    } else if (ok_ && !file_->writeAt(offset, bytes.data(), bytes.size())) {
        ok_ = false;
    }
}

void ArchiveWriter::addCentral(const EntryRecord& e) {
    appendCentralHeader(central_, e);
    ++entries_;
}

bool ArchiveWriter::close() {
    const std::uint64_t centralOffset = position();
    put(central_);
    put(endRecord(entries_, static_cast<std::uint32_t>(central_.size()),
                  static_cast<std::uint32_t>(centralOffset)));
    flush();
    if (ok_ && !file_->sync()) ok_ = false;
    file_.reset();
    return ok_;
}

void ArchiveWriter::flush() {
    if (ok_ && !out_.empty() && !file_->writeAll(out_.data(), out_.size())) ok_ = false;
    flushed_ += out_.size();
    out_.clear();
}

}  // namespace exam::zip
