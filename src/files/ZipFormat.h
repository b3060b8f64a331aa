// The archive layout the packer writes and the unpacker reads: little-endian fields, the local
// and central headers of an entry with their extended-timestamp blocks, file times in DOS and
// Unix form, and the progress percentage both operations report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/ZipArchiver.h"

namespace exam::zip {

constexpr std::uint32_t FolderAttributes = 0x41C00010;
constexpr std::uint64_t Max32 = 0xFFFFFFFFu;
constexpr std::uint32_t LocalSignature = 0x04034B50;
constexpr std::uint32_t CentralSignature = 0x02014B50;
constexpr std::uint32_t EndSignature = 0x06054B50;

void put16(std::string& out, std::uint32_t v);
void put32(std::string& out, std::uint32_t v);
inline std::uint32_t get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }

// A file time as the extended-timestamp block carries it: the local time, its date clamped
// into 1970..2037, read back as local standard time.
std::uint32_t timestampSeconds(std::int64_t unixSeconds);
// DOS date in the high half, time in the low half, local time, two-second steps.
std::uint32_t dosDateTime(std::int64_t unixSeconds);

struct EntryRecord {
    std::string name;  // GBK
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t dosTime = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t attributes = 0;
    std::uint32_t modified = 0, accessed = 0, created = 0;
    std::uint32_t offset = 0;
};

std::string localHeader(const EntryRecord& e);
void appendCentralHeader(std::string& out, const EntryRecord& e);
// The end record of an archive of `entries` entries whose central directory of `centralSize`
// bytes starts at `centralOffset`.
std::string endRecord(std::uint32_t entries, std::uint32_t centralSize,
                      std::uint32_t centralOffset);

struct EntryTimes {
    std::optional<std::int64_t> modified, accessed;
};
// The extended-timestamp block of a local extra field.
EntryTimes timesFromExtra(const unsigned char* extra, std::size_t length);

// Hands the percentage of done in total to the handler; false when it cancels.
bool reportProgress(const ZipArchiver::ProgressHandler& handler, std::int64_t done,
                    std::int64_t total);

}  // namespace exam::zip
