// PaperReception: the paper as it streams in from the paper service while the examinee waits,
// and its unpacking at the start. Every arrival is appended to the paper archive with the file
// open only for that arrival; at the start the archive is unpacked into the paper folder, whose
// other contents stay.
//
// An archive left at the same path by an earlier run is not appended to: the first arrival of
// this run writes the archive afresh, and a run that received nothing unpacks nothing, so only
// bytes of this run's stream are ever unpacked. Without an arrival the old file stays as it was.
//
// Kept by the console for one run; UI thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/ClientState.h"

namespace exam {

class ZipArchiver;

class PaperReception {
public:
    // A new run: nothing of it received yet.
    void begin() { written_ = 0; }

    // Appends one arrival to the paper archive. A piece that cannot be written is lost, as
    // with any failed write; the next arrival is tried on its own.
    void receive(const ClientState& state, std::string_view piece);

    // Unpacks the paper archive into the paper folder, when this run received any of it. The
    // result of the unpacking is the archiver's (or 0 when there was nothing to unpack).
    std::int32_t unpack(const ClientState& state, ZipArchiver& archiver) const;

private:
    std::uint64_t written_ = 0;  // bytes of this run in the paper archive
};

}  // namespace exam
