// PaperReception: the paper as it streams in from the paper service while the examinee waits,
// and its unpacking at the start. Every arrival is appended to the paper archive with the file
// open only for that arrival; at the start the archive is unpacked into the paper folder, whose
// other contents stay.
//
// An archive left at the same path by an earlier run is not appended to: the first arrival of
// this run writes the archive afresh, and a run that received nothing unpacks nothing, so only
// bytes of this run's stream are ever unpacked. Without an arrival the old file stays as it was.
//
// The folders are made when the run begins, and every step says in the log what it did: the
// folders, the first bytes, progress, the moment the archive is whole, what was unpacked where,
// and every failure with its reason. A step that leaves the examinee without a paper reports it
// (`trouble`), so that the console can say so instead of showing an exam without a paper.
//
// Kept by the console for one run; UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ClientState.h"
#include "files/ZipArchiver.h"
#include "files/ZipStreamTail.h"

namespace exam {

class PaperReception {
public:
    enum class Trouble {
        None,
        FolderUnusable,   // the schedule's folder or the paper folder cannot be made or written
        ArchiveUnwritten, // an arrival could not be written to the paper archive
        NoPaper,          // at the start: nothing to unpack and no paper from before
        UnpackFailed,     // at the start: the paper archive could not be unpacked
    };

    // A new run: nothing of it received yet. Makes the schedule's folder (the part of the
    // folder prefix up to its last separator) and the paper folder when they are missing, and
    // checks that a file can be made in each. False, with the reason logged, when not.
    bool begin(const ClientState& state);

    // Appends one arrival to the paper archive. A piece that cannot be written is lost, as
    // with any failed write (logged); the next arrival is tried on its own. False when lost.
    bool receive(const ClientState& state, std::string_view piece);

    // Unpacks the paper archive into the paper folder, when this run received any of it. The
    // result of the unpacking is the archiver's (or 0 when there was nothing to unpack).
    // `existing` says what becomes of files the folder holds already.
    std::int32_t unpack(const ClientState& state, ZipArchiver& archiver,
                        ZipArchiver::ExistingFiles existing = ZipArchiver::ExistingFiles::Replace);

    // The end of the paper archive when the bytes of this run form a whole archive.
    std::optional<ZipStreamTail::End> complete() const { return tail_.end(); }
    std::uint64_t received() const { return written_; }
    // Whether the paper folder holds anything, a paper unpacked by an earlier run included.
    static bool folderHoldsFiles(const ClientState& state);
    // The latest failure that leaves the examinee without (part of) the paper.
    Trouble trouble() const { return trouble_; }

private:
    void report(Trouble trouble);

    std::uint64_t written_ = 0;  // bytes of this run in the paper archive
    std::uint64_t nextProgress_ = 0;
    std::uint64_t lost_ = 0;     // bytes of this run that could not be written
    bool announcedComplete_ = false;
    ZipStreamTail tail_;
    Trouble trouble_ = Trouble::None;
};

}  // namespace exam
