#include "files/PaperReception.h"

#include "files/ExamPaths.h"
#include "files/FileAccess.h"
#include "files/ZipArchiver.h"

namespace exam {

void PaperReception::receive(const ClientState& state, std::string_view piece) {
    // The first bytes of the run replace whatever an earlier run left at the path.
    const OpenMode mode = written_ == 0 ? OpenMode::CreateWrite : OpenMode::OpenOrCreateWrite;
    const FileNumber file = openFile(paperArchivePath(state), mode, ShareMode::DenyNone);
    if (file == 0) return;
    seekToEnd(file);
    if (writeBytes(file, piece)) written_ += piece.size();
    closeFile(file);
}

std::int32_t PaperReception::unpack(const ClientState& state, ZipArchiver& archiver) const {
    if (written_ == 0) return 0;
    return archiver.unpack(paperArchivePath(state), paperFolderPath(state));
}

}  // namespace exam
