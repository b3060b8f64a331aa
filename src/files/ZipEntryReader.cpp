// The walk of the entries and the reading ahead. The reading thread never touches the target
// folder, so whatever it has read when the calling thread stops (a failed entry, a cancel) is
// simply dropped.
#include "files/ZipEntryReader.h"

#include <libdeflate.h>

#include <algorithm>
#include <optional>

namespace exam::zip {

namespace {

// How far the reading thread may run ahead of the writing one.
constexpr std::size_t QueueBytes = 4 * 1024 * 1024;
constexpr std::size_t QueueItems = 1024;

// The entry's name as a native path below the target folder, or nothing when the name would
// reach outside it: a ".." part, a leading "/" or "\", a drive letter.
std::optional<std::string> confinedName(const Text& name) {
    std::string path = fs::nativePath(name);
    if (path.empty() || path[0] == fs::separator()) return {};
    if (path.size() >= 2 && path[1] == ':') return {};
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(fs::separator(), start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return {};
        start = end + 1;
    }
    return path;
}

}  // namespace

ZipEntryReader::ZipEntryReader(unzFile zip, fs::File& archive, std::uint64_t archiveSize,
                               std::uint64_t entries, std::string target, Mode mode)
    : zip_(zip), archive_(archive), archiveSize_(archiveSize), entries_(entries),
      target_(std::move(target)), decompressor_(libdeflate_alloc_decompressor()),
      name_(65536), extra_(65536) {
    if (mode == Mode::Ahead) thread_ = std::thread([this] { run(); });
}

ZipEntryReader::~ZipEntryReader() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    libdeflate_free_decompressor(decompressor_);
}

ArchiveEntry ZipEntryReader::nextEntry() { return take().entry; }

DataPiece ZipEntryReader::nextPiece() { return take().piece; }

void ZipEntryReader::recycle(DataPiece piece) { pool_.give(std::move(piece.buffer)); }

ZipEntryReader::Item ZipEntryReader::take() {
    if (!thread_.joinable()) return produce();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !items_.empty(); });
    Item item = std::move(items_.front());
    items_.pop_front();
    queuedBytes_ -= item.piece.size;
    lock.unlock();
    changed_.notify_all();
    return item;
}

void ZipEntryReader::run() {
    while (!over_) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] {
                return stop_ || (queuedBytes_ < QueueBytes && items_.size() < QueueItems);
            });
            if (stop_) return;
        }
        Item item = produce();
        {
            std::lock_guard lock(mutex_);
            queuedBytes_ += item.piece.size;
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }
}

// One step: a piece of the file entry being read, or else the next entry.
ZipEntryReader::Item ZipEntryReader::produce() {
    if (data_ && !data_->done()) return {{}, data_->next()};
    data_.reset();
    return {readEntry(), {}};
}

ArchiveEntry ZipEntryReader::readEntry() {
    ArchiveEntry entry;
    entry.index = index_;
    if (over_ || index_ >= entries_) return finish(std::move(entry), ArchiveEntry::Kind::End);
    const int err = index_ == 0 ? unzGoToFirstFile(zip_) : unzGoToNextFile(zip_);
    ++index_;
    unz_file_info64 info {};
    if (err != UNZ_OK || unzGetCurrentFileInfo64(zip_, &info, name_.data(), uLong(name_.size() - 1),
                                                 nullptr, 0, nullptr, 0) != UNZ_OK)
        return finish(std::move(entry), ArchiveEntry::Kind::Unreadable);
    // No password is ever known, and another method can't be read: the entry is unreadable.
    // Opening it raw checks its local header against the central record, and reads nothing.
    if ((info.flag & 1) || (info.compression_method != 0 && info.compression_method != 8) ||
        unzOpenCurrentFile2(zip_, nullptr, nullptr, 1) != UNZ_OK)
        return finish(std::move(entry), ArchiveEntry::Kind::Unreadable);
    name_[std::min<std::size_t>(info.size_filename, name_.size() - 1)] = 0;
    auto inside = confinedName(Text(name_.data()));
    if (!inside) {
        unzCloseCurrentFile(zip_);
        return finish(std::move(entry), ArchiveEntry::Kind::Refused);
    }
    entry.path = target_ + *inside;
    const bool folder = (info.external_fa & 0x10) || (info.external_fa & 0x40000000) ||
                        (entry.path.back() == fs::separator() && info.uncompressed_size == 0);
    if (folder) {
        unzCloseCurrentFile(zip_);
        entry.kind = ArchiveEntry::Kind::Folder;
        return entry;
    }
    const int extraLength = unzGetLocalExtrafield(zip_, extra_.data(), unsigned(extra_.size()));
    entry.times = timesFromExtra(extra_.data(), extraLength > 0 ? std::size_t(extraLength) : 0);
    const tm_unz& d = info.tmu_date;
    entry.dosTime = {int(d.tm_year), int(d.tm_mon) + 1, int(d.tm_mday),
                     int(d.tm_hour), int(d.tm_min),     int(d.tm_sec)};
    unzGetFilePos64(zip_, &entry.position);
    const EntryLayout layout {unzGetCurrentFileZStreamPos64(zip_), info.compressed_size,
                              info.uncompressed_size, std::uint32_t(info.crc),
                              info.compression_method == 8};
    unzCloseCurrentFile(zip_);
    data_ = std::make_unique<ZipEntryData>(archive_, archiveSize_, layout, pool_, decompressor_);
    entry.kind = ArchiveEntry::Kind::File;
    return entry;
}

// The walk ends with this entry.
ArchiveEntry ZipEntryReader::finish(ArchiveEntry entry, ArchiveEntry::Kind kind) {
    over_ = true;
    entry.kind = kind;
    return entry;
}

}  // namespace exam::zip
