// Log lines of the program under test, caught through the log's observer, so that a test can
// check what was logged. Lines are kept without their time stamp ("net: connection from ...").
#pragma once

#include <QByteArray>
#include <QByteArrayList>

#include <string_view>
#include <utility>

#include "core/Log.h"

namespace peer {

// The program's log lines that contain `marker`, collected while it exists.
class LogCapture {
public:
    explicit LogCapture(QByteArray marker = QByteArray()) : marker_(std::move(marker)) {
        exam::setLogObserver([this](std::string_view line) {
            // "2026-12-12 14:00:00.012 " comes first.
            const std::size_t stamp = line.find(' ', line.find(' ') + 1);
            const QByteArray text =
                QByteArray(line.data(), qsizetype(line.size())).mid(qsizetype(stamp + 1));
            if (text.contains(marker_)) lines.append(text);
        });
    }
    ~LogCapture() { exam::setLogObserver({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines that contain `part` as well.
    QByteArrayList with(const QByteArray& part) const {
        QByteArrayList found;
        for (const QByteArray& line : lines) {
            if (line.contains(part)) found.append(line);
        }
        return found;
    }

    QByteArrayList lines;

private:
    QByteArray marker_;
};

}  // namespace peer
