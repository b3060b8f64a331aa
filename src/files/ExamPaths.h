// ExamPaths: the three files of an exam on the examinee's computer, built afresh on every use
// from the schedule's folder prefix and the examinee number by plain concatenation, nothing put
// in between: with the prefix D:\exam\ and the number 123 the paper archive is D:\exam\123.zip,
// the paper folder D:\exam\123 and the answer archive D:\exam\123rezip.zip. The archives lie
// beside the paper folder, never inside it.
//
// Pure functions of ClientState; UI thread.
#pragma once

#include "core/ClientState.h"
#include "core/Text.h"

namespace exam {

Text paperArchivePath(const ClientState& state);  // paperFolder + examineeNumber + ".zip"
Text paperFolderPath(const ClientState& state);   // paperFolder + examineeNumber
Text answerArchivePath(const ClientState& state);  // paperFolder + examineeNumber + "rezip.zip"

}  // namespace exam
