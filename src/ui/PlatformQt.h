// QtPlatform: the platform layer on Qt for as long as it lives: the event loop on Qt's and the
// window backend on Qt Widgets, made and installed, with Qt's readers as the platform's picture
// decoder. Made right after the QApplication (the client's entry, the Qt layer's tests, the
// benchmarks that drive the console), destroyed before it.
#pragma once

#include <memory>

#include "core/EventLoop.h"
#include "ui/WindowBackend.h"

namespace exam {

class QtPlatform {
public:
    QtPlatform();
    ~QtPlatform();
    QtPlatform(const QtPlatform&) = delete;
    QtPlatform& operator=(const QtPlatform&) = delete;

    EventLoop& loop() const { return *loop_; }
    WindowBackend& backend() const { return *backend_; }

private:
    std::unique_ptr<EventLoop> loop_;
    std::unique_ptr<WindowBackend> backend_;
};

}  // namespace exam
