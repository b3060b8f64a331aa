#include "files/ZipStreamTail.h"

namespace exam {
namespace {

std::uint32_t le16(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    return le16(s, at) | le16(s, at + 2) << 16;
}

}  // namespace

void ZipStreamTail::reset() {
    tail_.clear();
    received_ = 0;
}

void ZipStreamTail::append(std::string_view bytes) {
    received_ += bytes.size();
    if (bytes.size() >= kKeep) {
        tail_.assign(bytes.substr(bytes.size() - kKeep));
        return;
    }
    tail_.append(bytes);
    if (tail_.size() > 2 * kKeep) tail_.erase(0, tail_.size() - kKeep);
}

std::optional<ZipStreamTail::End> ZipStreamTail::end() const {
    if (tail_.size() < kEndRecord) return std::nullopt;
    // Only the last kKeep bytes can hold the record that ends the stream.
    const std::size_t from = tail_.size() > kKeep ? tail_.size() - kKeep : 0;
    const std::uint64_t base = received_ - tail_.size();
    std::size_t at = tail_.size() - kEndRecord;
    for (;;) {
        at = tail_.rfind("PK\x05\x06", at);
        if (at == std::string::npos || at < from) return std::nullopt;
        const std::uint32_t disk = le16(tail_, at + 4);
        const std::uint32_t directoryDisk = le16(tail_, at + 6);
        const std::uint32_t here = le16(tail_, at + 8);
        const std::uint32_t entries = le16(tail_, at + 10);
        const std::uint64_t size = le32(tail_, at + 12);
        const std::uint64_t offset = le32(tail_, at + 16);
        const std::uint32_t comment = le16(tail_, at + 20);
        if (at + kEndRecord + comment == tail_.size() && disk == 0 && directoryDisk == 0 &&
            here == entries && offset + size == base + at) {
            return End{entries, offset, size};
        }
        if (at == 0) return std::nullopt;
        --at;
    }
}

}  // namespace exam
