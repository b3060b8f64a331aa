// The window backend on the Windows API, and what the client's entry and tools on Windows reach
// through it: the native window behind a handle, and the platform's picture decoder.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "ui/Picture.h"
#include "ui/WindowBackend.h"

namespace exam {

// The backend: a top-level window of its own class per window, Windows' own controls (EDIT,
// BUTTON, owner-drawn STATIC) for the controls, MessageBoxW for the boxes. Made on the UI thread
// after the event loop is installed; the loop must outlive it.
std::unique_ptr<WindowBackend> makeWin32WindowBackend();

// The native window or control behind a handle of this backend.
HWND win32Window(NativeHandle handle);

// BMP, icon, cursor and GIF through the Windows Imaging Component (the first frame of each; a
// GIF's later frames are not composed). Needs COM on the calling thread.
Picture decodeWithWic(PictureFormat format, std::string_view bytes);

}  // namespace exam
