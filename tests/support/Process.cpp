// The part of the test's child process that is the same on every platform: its output cut into
// lines (a Windows program's "\r\n" included).
#include "Process.h"

namespace exam::test {

bool Child::readLine(std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const std::size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            line = buffered_.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            buffered_.erase(0, end + 1);
            return true;
        }
    } while (readSome(deadline));
    return false;
}

}  // namespace exam::test
