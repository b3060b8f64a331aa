// The archive layout shared by packing and unpacking.
#include "files/ZipFormat.h"

#include <algorithm>

#include "files/FileSystem.h"

namespace exam::zip {

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = static_cast<int>(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
std::uint32_t timestampSeconds(std::int64_t unixSeconds) {
    fs::LocalTime t = fs::toLocalTime(unixSeconds);
    if (t.year < 1970) t.year = 1970, t.month = 1, t.day = 1;
    if (t.year > 2037) t.year = 2037, t.month = 12, t.day = 31;
    std::int64_t s = daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                     t.minute * 60 + t.second - fs::standardOffsetSeconds();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(s, 0, Max32));
}

std::uint32_t dosDateTime(std::int64_t unixSeconds) {
    fs::LocalTime t = fs::toLocalTime(unixSeconds);
    if (t.year < 1980) t = {1980, 1, 1, 0, 0, 0};
    if (t.year > 2107) t = {2107, 12, 31, 23, 59, 58};
    return (std::uint32_t(t.year - 1980) << 25) | (std::uint32_t(t.month) << 21) |
           (std::uint32_t(t.day) << 16) | (std::uint32_t(t.hour) << 11) |
           (std::uint32_t(t.minute) << 5) | std::uint32_t(t.second / 2);
}

namespace {

// Flags to name length: the same in the local and the central header.
void putSharedFields(std::string& out, const EntryRecord& e) {
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, e.dosTime);
    put32(out, e.crc);
    put32(out, e.compressedSize);
    put32(out, e.size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
}

}  // namespace

std::string localHeader(const EntryRecord& e) {
    std::string h;
    h.reserve(30 + e.name.size() + 17);
    put32(h, LocalSignature);
    put16(h, 20);
    putSharedFields(h, e);
    put16(h, 17);
    h += e.name;
    put16(h, 0x5455);
    put16(h, 13);
    h.push_back(7);
    put32(h, e.modified);
    put32(h, e.accessed);
    put32(h, e.created);
    return h;
}

void appendCentralHeader(std::string& out, const EntryRecord& e) {
    put32(out, CentralSignature);
    put16(out, 0x0B17);
    put16(out, 20);
    putSharedFields(out, e);
    put16(out, 9);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, e.attributes);
    put32(out, e.offset);
    out += e.name;
    put16(out, 0x5455);
    put16(out, 5);
    out.push_back(7);
    put32(out, e.modified);
}

std::string endRecord(std::uint32_t entries, std::uint32_t centralSize,
                      std::uint32_t centralOffset) {
    std::string end;
    put32(end, EndSignature);
    put16(end, 0);
    put16(end, 0);
    put16(end, entries & 0xFFFF);
    put16(end, entries & 0xFFFF);
    put32(end, centralSize);
    put32(end, centralOffset);
    put16(end, 0);
    return end;
}

EntryTimes timesFromExtra(const unsigned char* extra, std::size_t length) {
    EntryTimes t;
    std::size_t at = 0;
    while (at + 4 <= length) {
        std::uint32_t id = get16(extra + at), size = get16(extra + at + 2);
        const unsigned char* data = extra + at + 4;
        if (at + 4 + size > length) break;
        if (id == 0x5455 && size >= 1) {
            unsigned flags = data[0];
            std::size_t p = 1;
            if ((flags & 1) && p + 4 <= size) t.modified = get32(data + p), p += 4;
            if ((flags & 2) && p + 4 <= size) t.accessed = get32(data + p);
            break;
        }
        at += 4 + size;
    }
    return t;
}

bool reportProgress(const ZipArchiver::ProgressHandler& handler, std::int64_t done,
                    std::int64_t total) {
    if (!handler) return true;
    std::int64_t percent = total > 0 ? std::min<std::int64_t>(done * 100 / total, 100) : 100;
    std::optional<bool> goOn = handler(static_cast<std::int32_t>(percent));
    return !goOn.has_value() || *goOn;
}

}  // namespace exam::zip
