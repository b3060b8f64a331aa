#include "files/ExamPaths.h"

namespace exam {

Text paperArchivePath(const ClientState& state) {
    return paperFolderPath(state) + Text(".zip");
}

Text paperFolderPath(const ClientState& state) {
    return state.paperFolder + state.examineeNumber;
}

Text answerArchivePath(const ClientState& state) {
    return paperFolderPath(state) + Text("rezip.zip");
}

}  // namespace exam
