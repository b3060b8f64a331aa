#include "files/AnswerArchive.h"

#include <chrono>

#include "core/Log.h"
#include "files/ExamPaths.h"
#include "files/FileAccess.h"
#include "files/FileSystem.h"
#include "files/ZipArchiver.h"

namespace exam {

std::int32_t AnswerArchive::pack(const ClientState& state, ZipArchiver& archiver) {
    lastRead_.reset();
    const Text folder = paperFolderPath(state);
    const Text archive = answerArchivePath(state);
    const auto begun = std::chrono::steady_clock::now();
    const std::int32_t result = archiver.pack(folder, archive);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const auto status = fs::status(fs::nativePath(archive));
    const long long size = status ? static_cast<long long>(status->size) : -1;
    const std::string from = logText(folder);
    const std::string to = logText(archive);
    switch (result) {
        case 1:
            logf("answers", "packed %s into %s: %lld bytes in %.2f s", from.c_str(), to.c_str(),
                 size, seconds);
            break;
        case 0:
            logf("answers", "packing %s into %s failed after %.2f s (a file held open or changing, "
                 "or the archive cannot be written); %s", from.c_str(), to.c_str(), seconds,
                 size >= 0 ? "the archive on disk is what will be handed over"
                           : "there is no answer archive to hand over");
            break;
        default:
            logf("answers", "nothing to pack: %s does not exist; %s", from.c_str(),
                 size >= 0 ? "the answer archive from before stays" : "there is no answer archive");
            break;
    }
    return result;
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
