#include "files/PaperReception.h"

#include <string>

#include "core/Log.h"
#include "files/ExamPaths.h"
#include "files/FileAccess.h"
#include "files/FileSystem.h"
#include "files/ZipArchiver.h"

namespace exam {
namespace {

constexpr std::uint64_t kProgressStep = 16u << 20;

// The folder part of the schedule's prefix: up to and including its last separator.
Text scheduleFolder(const ClientState& state) {
    const std::string& prefix = state.paperFolder.bytes();
    // Scanned by characters: the second byte of a GBK character may be 0x5C.
    std::size_t end = 0;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto c = static_cast<unsigned char>(prefix[i]);
        if (c == '\\' || c == '/') end = i + 1;
        if (c >= 0x81 && c <= 0xFE && i + 1 < prefix.size()) ++i;
    }
    return Text(prefix.substr(0, end));
}

// Why a folder could not be made: a file in the way says more than the system's error code.
std::string whyNotMade(const std::string& native) {
    const std::string error = fs::lastErrorText();
    for (std::size_t end = native.size(); end > 1;) {
        end = native.rfind(fs::separator(), end - 1);
        if (end == std::string::npos || end == 0) break;
        const std::string level = native.substr(0, end);
        const auto found = fs::status(level);
        if (found && !found->isFolder) return level + " is a file, not a folder";
        if (found) break;
    }
    return error;
}

// Makes the folder with its missing levels and checks that a file can be made in it.
bool folderUsable(const Text& folder) {
    const std::string native = fs::nativePath(folder);
    const bool existed = fs::status(native).has_value();
    if (!fs::makeFolders(native)) {
        logf("paper", "folder %s cannot be made: %s", logText(folder).c_str(),
             whyNotMade(native).c_str());
        return false;
    }
    if (!fs::canCreateFileIn(native)) {
        logf("paper", "folder %s cannot be written: %s", logText(folder).c_str(),
             fs::lastErrorText().c_str());
        return false;
    }
    logf("paper", "folder %s %s", logText(folder).c_str(), existed ? "is ready" : "made");
    return true;
}

}  // namespace

bool PaperReception::begin(const ClientState& state) {
    written_ = 0;
    nextProgress_ = kProgressStep;
    lost_ = 0;
    announcedComplete_ = false;
    tail_.reset();
    trouble_ = Trouble::None;
    if (state.paperFolder.empty()) {
        logf("paper", "the schedule names no folder: the paper and the answers go to the "
             "working folder of the client");
    }
    const Text folder = scheduleFolder(state);
    if ((!folder.empty() && !folderUsable(folder)) || !folderUsable(paperFolderPath(state))) {
        trouble_ = Trouble::FolderUnusable;
        return false;
    }
    return true;
}

bool PaperReception::receive(const ClientState& state, std::string_view piece) {
    const Text path = paperArchivePath(state);
    if (written_ == 0 && lost_ == 0) {
        logf("paper", "receiving the paper into %s", logText(path).c_str());
    }
    // The first bytes of the run replace whatever an earlier run left at the path.
    const OpenMode mode = written_ == 0 ? OpenMode::CreateWrite : OpenMode::OpenOrCreateWrite;
    const FileNumber file = openFile(path, mode, ShareMode::DenyNone);
    seekToEnd(file);
    const bool written = file != 0 && writeBytes(file, piece);
    const std::string why = written ? std::string() : fs::lastErrorText();
    closeFile(file);
    if (!written) {
        // The first loss of a run says why; later ones only add up.
        if (lost_ == 0) {
            logf("paper", "%zu bytes could not be %s %s: %s; the paper will be incomplete",
                 piece.size(), file == 0 ? "written: cannot open" : "written to",
                 logText(path).c_str(), why.c_str());
        }
        lost_ += piece.size();
        report(Trouble::ArchiveUnwritten);
        return false;
    }
    written_ += piece.size();
    tail_.append(piece);
    if (written_ >= nextProgress_) {
        logf("paper", "%llu bytes received", static_cast<unsigned long long>(written_));
        while (nextProgress_ <= written_) nextProgress_ += kProgressStep;
    }
    const auto end = tail_.end();
    if (end && !announcedComplete_) {
        logf("paper", "the paper archive is whole: %llu bytes, %u entries%s",
             static_cast<unsigned long long>(written_), static_cast<unsigned>(end->entries),
             lost_ > 0 ? ", but bytes were lost on the way" : "");
    }
    announcedComplete_ = end.has_value();
    return true;
}

std::int32_t PaperReception::unpack(const ClientState& state, ZipArchiver& archiver,
                                   ZipArchiver::ExistingFiles existing) {
    const Text archive = paperArchivePath(state);
    const Text folder = paperFolderPath(state);
    if (written_ == 0) {
        const bool there = folderHoldsFiles(state);
        logf("paper", "nothing of the paper arrived%s; %s", lost_ > 0 ? " intact" : "",
             there ? "the paper folder keeps the files it held before"
                   : "the paper folder is empty: there is no paper");
        if (!there) report(Trouble::NoPaper);
        return 0;
    }
    const auto end = tail_.end();
    if (!end) {
        logf("paper", "the paper archive is not whole at the start (%llu bytes): its end record "
             "never arrived", static_cast<unsigned long long>(written_));
    }
    const std::int32_t result = archiver.unpack(archive, folder, existing);
    const char* kept = existing == ZipArchiver::ExistingFiles::Keep
                           ? "; files the folder held already were kept as they were"
                           : "";
    if (result != 1) {
        logf("paper", "unpacking %s into %s failed (result %d)", logText(archive).c_str(),
             logText(folder).c_str(), static_cast<int>(result));
        report(Trouble::UnpackFailed);
    } else if (!end || lost_ > 0) {
        logf("paper", "unpacked what could be read of %s into %s, but the archive was not whole: "
             "the paper may be incomplete", logText(archive).c_str(), logText(folder).c_str());
        report(Trouble::UnpackFailed);
    } else {
        logf("paper", "unpacked %s (%llu bytes, %u entries) into %s%s", logText(archive).c_str(),
             static_cast<unsigned long long>(written_), static_cast<unsigned>(end->entries),
             logText(folder).c_str(), kept);
    }
    return result;
}

void PaperReception::report(Trouble trouble) {
    // A folder that cannot be used is the cause of whatever fails after it, and the answers
    // cannot be kept there either: that is what the examinee is told until it is mended.
    if (trouble_ != Trouble::FolderUnusable) trouble_ = trouble;
}

bool PaperReception::folderHoldsFiles(const ClientState& state) {
    const auto names = fs::listFolder(fs::nativePath(paperFolderPath(state)));
    return names && !names->empty();
}

}  // namespace exam
