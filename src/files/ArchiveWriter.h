// ArchiveWriter: the archive file a pack writes, from the first local header to the end record.
// Output is gathered in a buffer and written in large pieces; a local header already put can be
// rewritten in place; the central records wait in memory until the close. Owns the file; used by
// the thread running the pack only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "files/FileSystem.h"
#include "files/ZipFormat.h"

namespace exam::zip {

class ArchiveWriter {
public:
    explicit ArchiveWriter(std::unique_ptr<fs::File> file);
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // The archive offset of the next byte put.
    std::uint64_t position() const { return flushed_ + out_.size(); }
    // False once a write failed; everything after is dropped.
    bool ok() const { return ok_; }

    void put(const char* data, std::size_t n);
    void put(const std::string& bytes) { put(bytes.data(), bytes.size()); }
    // Rewrites bytes already put, at an archive offset.
    void patch(std::uint64_t offset, const std::string& bytes);
    void addCentral(const EntryRecord& e);
    // Central directory and end record, then the file is written through and closed. True
    // when the whole archive reached the disk.
    bool close();

private:
    void flush();

    std::unique_ptr<fs::File> file_;
    std::string out_;
    std::uint64_t flushed_ = 0;
    std::string central_;
    std::uint32_t entries_ = 0;
    bool ok_ = true;
};

}  // namespace exam::zip
