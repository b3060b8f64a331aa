// ZipUnpacker: one unpack of ZipArchiver, from the archive's end record to the last entry laid
// out in the folder. Lives for one call, on the calling thread; with more than one thread the
// archive is read and inflated ahead on a second one (ZipEntryReader) while this one creates
// the folders and files and writes them.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/Text.h"
#include "files/FileSystem.h"
#include "files/ZipArchiver.h"

namespace exam::zip {

struct ArchiveEntry;
class ZipArchiveSource;
class ZipEntryReader;

class ZipUnpacker {
public:
    // `threads`: how many may work at once, the calling thread included; at least 1.
    ZipUnpacker(const ZipArchiver::ProgressHandler& progress, unsigned threads,
                ZipArchiver::ExistingFiles existing = ZipArchiver::ExistingFiles::Replace);
    ~ZipUnpacker();
    ZipUnpacker(const ZipUnpacker&) = delete;
    ZipUnpacker& operator=(const ZipUnpacker&) = delete;

    // ZipArchiver::unpack's result.
    std::int32_t unpack(const Text& archive, const Text& folder);

private:
    std::int32_t unpackEntries(ZipEntryReader& reader, std::uint64_t readable,
                               const std::string& target);
    bool writeFile(ZipEntryReader& reader, const ArchiveEntry& entry,
                   std::set<std::string>& madeFolders);
    bool copyExactly(const ArchiveEntry& entry, fs::File& out);

    const ZipArchiver::ProgressHandler& progress_;
    unsigned threads_;
    ZipArchiver::ExistingFiles existing_;
    std::string archivePath_;
    std::unique_ptr<fs::File> archive_;
    std::uint64_t archiveSize_ = 0;
    // A second minizip handle for entries read again the exact way; opened when first needed.
    std::unique_ptr<ZipArchiveSource> exactSource_;
    void* exactZip_ = nullptr;
};

}  // namespace exam::zip
