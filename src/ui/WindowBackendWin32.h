// The window backend on the Windows API, and what the client's entry and tools on Windows reach
// through it: the native window behind a handle, and the platform's picture decoder.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "core/EventLoop.h"
#include "ui/Picture.h"
#include "ui/WindowBackend.h"

namespace exam {

// The backend: a top-level window of its own class per window, Windows' own controls (EDIT,
// BUTTON, owner-drawn STATIC) for the controls, MessageBoxW for the boxes. Made on the UI thread
// after the event loop is installed; the loop must outlive it.
std::unique_ptr<WindowBackend> makeWin32WindowBackend();

// The native window or control behind a handle of this backend.
HWND win32Window(NativeHandle handle);

// The platform layer on Windows for as long as it lives: COM and the common controls started on
// this thread, the event loop on its message window and the window backend made and installed,
// the imaging component as the platform's picture decoder. Made by the client's entry and by the
// window layer's tests on the UI thread; uninstalls everything when it goes.
class Win32Platform {
public:
    Win32Platform();
    ~Win32Platform();
    Win32Platform(const Win32Platform&) = delete;
    Win32Platform& operator=(const Win32Platform&) = delete;

    EventLoop& loop() const { return *loop_; }
    WindowBackend& backend() const { return *backend_; }

private:
    bool comStarted_ = false;
    std::unique_ptr<EventLoop> loop_;
    std::unique_ptr<WindowBackend> backend_;
};

// BMP, icon, cursor and GIF through the Windows Imaging Component: the first frame of each, and
// every frame of a GIF composed on its logical screen. Starts COM on the calling thread when it
// is not started there yet.
Picture decodeWithWic(PictureFormat format, std::string_view bytes);

}  // namespace exam
