// The console on Unix-like systems: arguments and output are bytes, UTF-8 by the locale.
#include <cstdio>

#include "core/Console.h"

namespace exam {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void writeStandardOutput(std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
}

void writeStandardError(std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
}

}  // namespace exam
