// ZipPacker: one pack of ZipArchiver, from the walk of the source to the archive put in place of
// the destination. Lives for one call.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Text.h"
#include "files/FileSystem.h"
#include "files/ZipArchiver.h"

namespace exam::zip {

class ArchiveWriter;
struct Deflater;

class ZipPacker {
public:
    // `threads`: how many may compress at once, the calling thread included; at least 1.
    ZipPacker(const ZipArchiver::ProgressHandler& progress, unsigned threads);
    ~ZipPacker();
    ZipPacker(const ZipPacker&) = delete;
    ZipPacker& operator=(const ZipPacker&) = delete;

    // ZipArchiver::pack's result.
    std::int32_t pack(const Text& source, const Text& destination);

private:
    // Adds a folder's files, then each subfolder's entry and contents; false when it failed.
    bool walk(const std::string& nativeFolder, const Text& relative);

    const ZipArchiver::ProgressHandler& progress_;
    unsigned threads_;
    std::int32_t total_ = 0;
    std::int32_t done_ = 0;
    bool cancelled_ = false;
    std::set<fs::FileId> writtenElsewhere_;
    std::vector<fs::FileId> walking_;  // folders on the way down, against link cycles
    std::unique_ptr<Deflater> deflater_;
    std::unique_ptr<ArchiveWriter> writer_;
};

}  // namespace exam::zip
