// ZipListing: the entries of a ZIP archive as its central directory records them, for showing
// to a person (examzip list). Names are GBK texts as the system writes them; a name that an
// archive marks as UTF-8 is converted, so that archives of other tools list correctly too.
//
// Reads the archive and keeps nothing; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Text.h"

namespace exam {

struct ZipListedEntry {
    Text name;
    std::uint64_t size = 0;        // uncompressed
    std::uint64_t packedSize = 0;  // compressed
    std::uint32_t method = 0;      // 0 stored, 8 deflated
    std::uint32_t crc = 0;
    // The entry's MS-DOS date and time, as recorded (local time of the packing computer).
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Nothing when the file cannot be read or is not a ZIP archive.
std::optional<std::vector<ZipListedEntry>> listZipArchive(const Text& path);

}  // namespace exam
