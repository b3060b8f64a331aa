// ZipArchiver: the archive control ("ZIP压缩") of a window. Packs a folder (or one file) into a
// ZIP archive of a fixed, standard layout and unpacks a ZIP archive into a folder. Both
// operations run synchronously on the calling thread and report progress through two events
// whose handlers may cancel by returning false. Usable without any window.
//
// Nothing survives from one call to the next; every file an operation opens is closed before it
// returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Text.h"

namespace exam {

class ZipArchiver {
public:
    // Event indexes, by which window definitions bind handlers.
    enum Event : int { PackProgress = 0, UnpackProgress = 1 };
    // Receives the percentage done; returning false cancels, true or nothing goes on.
    using ProgressHandler = std::function<std::optional<bool>(std::int32_t percent)>;

    ZipArchiver();
    ~ZipArchiver();
    ZipArchiver(const ZipArchiver&) = delete;
    ZipArchiver& operator=(const ZipArchiver&) = delete;

    void bind(Event event, ProgressHandler handler);
    // How many threads an operation may use, the calling one included; 0, the default, is one
    // for each core of the machine. The archive written does not depend on it.
    void setThreads(unsigned count);

    // 1: archive written (or cancelled); 0: failed; -1: a path is empty or the source is missing.
    // The archive is written to a temporary file beside the destination and put in its place in
    // one step once it is on the disk, so that whenever the process or the machine stops the
    // destination is a whole archive, the one before or the new one. A walk that stopped at an
    // entry still replaces it with the archive of the entries before; a destination that can't
    // be written (held open elsewhere, its folder missing or closed) keeps its old file.
    std::int32_t pack(const Text& source, const Text& destination);
    // What an unpack does with a file of the folder that an entry names: Replace it (as a paper
    // is laid out at the start), or Keep it and pass over the entry (as when a restarted client
    // lays out only what the folder lacks, never touching what the examinee may have changed).
    enum class ExistingFiles { Replace, Keep };

    // 1: unpacked (also when it stopped at an unreadable entry, or was cancelled); 0: failed;
    // -1: a path is empty or the archive is missing.
    std::int32_t unpack(const Text& archive, const Text& folder,
                        ExistingFiles existing = ExistingFiles::Replace);

private:
    unsigned threads() const;

    unsigned threads_ = 0;
    ProgressHandler packProgress_;
    ProgressHandler unpackProgress_;
};

}  // namespace exam
