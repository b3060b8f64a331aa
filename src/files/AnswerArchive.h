// AnswerArchive: the examinee's answers as the invigilator's side receives them. Packing turns
// the paper folder into the answer archive (replacing it whole); reading hands out the archive's
// bytes as they lie on disk.
//
// One archive may go to a whole room of collectors at once, and a send to a slow peer keeps its
// bytes until they are out: the bytes read are therefore shared and kept, and a later read of
// an archive that no packing has replaced since, and whose size on disk is still the same, hands
// out those same bytes instead of reading a second copy. Reading a large archive takes a while,
// so a room that collects after the end is served without reading it again.
//
// Kept by the console; UI thread.
#pragma once

#include <cstdint>

#include "core/ClientState.h"
#include "core/Text.h"

namespace exam {

class ZipArchiver;

class AnswerArchive {
public:
    // Packs the paper folder into the answer archive; the archiver's result.
    std::int32_t pack(const ClientState& state, ZipArchiver& archiver);

    // The answer archive's bytes; empty (never null) when there is no answer archive.
    SharedBytes read(const ClientState& state);

private:
    SharedBytes lastRead_;
    Text lastPath_;
};

}  // namespace exam
