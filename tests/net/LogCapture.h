// Log lines of the program under test, caught by a message handler, so that a test can check
// what was logged (and keep the expected lines off its output).
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QtGlobal>

#include <utility>

namespace peer {

// The program's log lines that contain `marker`, collected (and kept off the test's output)
// while it exists.
class LogCapture {
public:
    explicit LogCapture(QByteArray marker) : marker_(std::move(marker)) {
        active_ = this;
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        active_ = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    QByteArrayList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        const QByteArray line = text.toUtf8();
        if (active_ && line.contains(active_->marker_)) {
            active_->lines.append(line);
        } else if (active_ && active_->previous_) {
            active_->previous_(type, context, text);
        }
    }
    static inline LogCapture* active_ = nullptr;
    QByteArray marker_;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace peer
