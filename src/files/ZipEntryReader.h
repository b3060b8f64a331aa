// ZipEntryReader: walks an archive's entries in central-directory order with minizip and reads
// each file entry's data (ZipEntryData). In Ahead mode it does so on a thread of its own, ahead
// of the calling thread by a bounded amount of entries and bytes; Inline, it reads each thing on
// the calling thread when asked for it. Either way the calling thread takes entries and pieces
// in archive order and alone touches the target folder.
//
// Owns its thread, which stops and is joined when the reader is destroyed, whatever was taken.
// Borrows the unzFile (its only user while the reader lives) and the archive file.
#pragma once

#include <unzip.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/FileSystem.h"
#include "files/ZipEntryData.h"
#include "files/ZipFormat.h"

struct libdeflate_decompressor;

namespace exam::zip {

struct ArchiveEntry {
    enum class Kind {
        End,         // no entries left
        Unreadable,  // headers that can't be read or disagree, a method other than 0 or 8
        Refused,     // a name that would reach outside the target folder
        Folder,
        File,        // its data follows as pieces
    };
    Kind kind = Kind::End;
    std::uint64_t index = 0;
    std::string path;         // native, below the target folder
    EntryTimes times;         // of the extended-timestamp block
    fs::LocalTime dosTime;    // the entry's DOS date and time
    unz64_file_pos position {};  // of its central record, to read it again
};

class ZipEntryReader {
public:
    enum class Mode { Inline, Ahead };

    // `entries`: the count of the end record; `target` ends in "/".
    ZipEntryReader(unzFile zip, fs::File& archive, std::uint64_t archiveSize,
                   std::uint64_t entries, std::string target, Mode mode);
    ~ZipEntryReader();
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;

    // The next entry. A File entry's pieces must all be taken before the next entry.
    ArchiveEntry nextEntry();
    DataPiece nextPiece();
    // A piece written, its memory for later pieces.
    void recycle(DataPiece piece);

private:
    struct Item {
        ArchiveEntry entry;
        DataPiece piece;
    };

    void run();
    Item produce();
    ArchiveEntry readEntry();
    ArchiveEntry finish(ArchiveEntry entry, ArchiveEntry::Kind kind);
    Item take();

    unzFile zip_;
    fs::File& archive_;
    const std::uint64_t archiveSize_;
    const std::uint64_t entries_;
    const std::string target_;
    ZipBufferPool pool_;
    libdeflate_decompressor* decompressor_;
    std::uint64_t index_ = 0;
    bool over_ = false;
    std::unique_ptr<ZipEntryData> data_;  // of the file entry being read
    std::vector<char> name_;
    std::vector<unsigned char> extra_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    std::size_t queuedBytes_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace exam::zip
