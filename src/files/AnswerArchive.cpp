#include "files/AnswerArchive.h"

#include "files/ExamPaths.h"
#include "files/FileAccess.h"
#include "files/ZipArchiver.h"

namespace exam {

std::int32_t AnswerArchive::pack(const ClientState& state, ZipArchiver& archiver) {
    lastRead_.reset();
    return archiver.pack(paperFolderPath(state), answerArchivePath(state));
}

SharedBytes AnswerArchive::read(const ClientState& state) {
    const Text path = answerArchivePath(state);
    if (lastRead_ && path == lastPath_ &&
        fileSize(path) == static_cast<std::int64_t>(lastRead_->size())) {
        return lastRead_;
    }
    lastRead_.reset();  // before the new read, so that two copies are never held
    const FileNumber file = openFile(path, OpenMode::Read, ShareMode::DenyNone);
    seekToStart(file);
    auto bytes = std::make_shared<const Bytes>(readBytes(file, fileSize(path)));
    closeFile(file);
    lastRead_ = bytes;
    lastPath_ = path;
    return bytes;
}

}  // namespace exam
