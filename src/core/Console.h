// The command-line programs' side of the console: their arguments and their standard output in
// UTF-8 on every platform. Linux hands a program UTF-8 already; Windows hands it the ANSI code
// page, which cannot hold every file name, and shows UTF-8 bytes on a console as something else.
// Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace exam {

// argv as UTF-8, the program's name first.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Writes UTF-8 text to standard output (standard error): as it is to a file or a pipe, as
// characters to a Windows console, also the console that a Windows program of the graphical
// subsystem was started from.
void writeStandardOutput(std::string_view utf8);
void writeStandardError(std::string_view utf8);

}  // namespace exam
