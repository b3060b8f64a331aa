// ZipUnpacker: one unpack of ZipArchiver, from the archive's end record to the last entry laid
// out in the folder. Lives for one call.
#pragma once

#include <cstdint>
#include <string>

#include "core/Text.h"
#include "files/ZipArchiver.h"

namespace exam::zip {

class ZipUnpacker {
public:
    // `threads`: how many may work at once, the calling thread included; at least 1.
    ZipUnpacker(const ZipArchiver::ProgressHandler& progress, unsigned threads);

    // ZipArchiver::unpack's result.
    std::int32_t unpack(const Text& archive, const Text& folder);

private:
    std::int32_t unpackEntries(void* zip, std::uint64_t entries, std::uint64_t readable,
                               const std::string& nativeTarget);

    const ZipArchiver::ProgressHandler& progress_;
    unsigned threads_;
};

}  // namespace exam::zip
