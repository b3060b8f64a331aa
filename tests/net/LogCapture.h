// Log lines of the program under test, caught through the log's observer, so that a test can
// check what was logged. Lines are kept without their time stamp ("net: connection from ...").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Log.h"

namespace peer {

// The program's log lines that contain `marker`, collected while it exists.
class LogCapture {
public:
    explicit LogCapture(std::string marker = std::string()) : marker_(std::move(marker)) {
        exam::setLogObserver([this](std::string_view line) {
            // "2026-12-12 14:00:00.012 " comes first.
            const std::size_t stamp = line.find(' ', line.find(' ') + 1);
            const std::string text(line.substr(stamp + 1));
            if (text.find(marker_) != std::string::npos) lines.push_back(text);
        });
    }
    ~LogCapture() { exam::setLogObserver({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines that contain `part` as well.
    std::vector<std::string> with(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    std::vector<std::string> lines;

private:
    std::string marker_;
};

}  // namespace peer
