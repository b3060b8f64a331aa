// ZipPacker: one pack of ZipArchiver, from the walk of the source to the archive put in place of
// the destination. Lives for one call, on the calling thread; the compression runs on the
// PackPipeline's threads, which are all joined before pack() returns.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Text.h"
#include "files/FileSystem.h"
#include "files/ZipArchiver.h"
#include "files/ZipFormat.h"

namespace exam::zip {

class PackPipeline;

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
    // Queues a folder's files, then each subfolder's entry and contents; false when it failed
    // (the failure is queued in place of the entry that could not be made).
    bool walk(const std::string& nativeFolder, const Text& relative);
    // Queues one file entry, read piece by piece; false when it failed.
    bool addFile(const std::string& path, const Text& name);
    bool queueData(fs::File& file, EntryRecord record);
    bool failEntry();

    const ZipArchiver::ProgressHandler& progress_;
    unsigned threads_;
    std::set<fs::FileId> writtenElsewhere_;
    std::vector<fs::FileId> walking_;  // folders on the way down, against link cycles
    std::unique_ptr<PackPipeline> pipeline_;
};

}  // namespace exam::zip
