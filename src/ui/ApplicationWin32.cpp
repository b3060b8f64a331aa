// The client's entry on Windows: the platform layer (Win32Platform: COM for the imaging
// component, the common controls, the event loop on its message window, the window backend on
// Windows' own controls), then what main asked for.
#include <objbase.h>
#include <windows.h>
#include <commctrl.h>

#include <png.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/EventLoopWin32.h"
#include "core/Utf16.h"
#include "ui/Application.h"
#include "ui/ReadinessCheck.h"
#include "ui/ReadinessProbe.h"
#include "ui/StartUp.h"
#include "ui/WindowBackendWin32.h"
#include "ui/WindowSystem.h"

namespace exam {

Win32Platform::Win32Platform() {
    comStarted_ = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);
    loop_ = makeWin32EventLoop();
    installEventLoop(loop_.get());
    backend_ = makeWin32WindowBackend();
    installWindowBackend(backend_.get());
    setPlatformPictureDecoder(decodeWithWic);
}

Win32Platform::~Win32Platform() {
    setPlatformPictureDecoder(nullptr);
    installWindowBackend(nullptr);
    backend_.reset();
    installEventLoop(nullptr);
    loop_.reset();
    if (comStarted_) ::CoUninitialize();
}

namespace {

// The pixels of a rectangle of the screen as they are shown, written as a PNG file.
bool writeScreenRect(const RECT& r, const std::wstring& path) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap) {
        const HGDIOBJ old = ::SelectObject(memory, bitmap);
        ok = ::BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY) != 0;
        ::SelectObject(memory, old);
    }
    std::vector<unsigned char> pixels;
    if (ok) {
        pixels.assign(static_cast<unsigned char*>(bits),
                      static_cast<unsigned char*>(bits) + static_cast<std::size_t>(w) * h * 4);
        for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xFF;
    }
    if (bitmap) ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    if (!ok) return false;

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return false;
    std::vector<unsigned char> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
        return false;
    }
    FILE* file = ::_wfopen(path.c_str(), L"wb");
    if (!file) return false;
    const bool written = std::fwrite(png.data(), 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

}  // namespace

int runClient(int, char**) {
    Win32Platform platform;
    endOnSignals();
    return startUp();
}

int runScreenshots(int, char**, const std::string& folder) {
    Win32Platform platform;
    // The folder comes from the command line in the ANSI code page, 936 on a Chinese Windows.
    const std::wstring base = gbkToUtf16(folder);
    ::CreateDirectoryW(base.c_str(), nullptr);
    WindowSystem system;
    defineWindows(system);
    const struct {
        WindowId id;
        const wchar_t* name;
    } windows[] = {{WindowId::Login, L"login"},
                   {WindowId::Confirm, L"confirm"},
                   {WindowId::Notice, L"notice"},
                   {WindowId::Console, L"console"}};
    int failures = 0;
    for (const auto& w : windows) {
        if (!system.openWindow(w.id, Modality::Modeless)) {
            ++failures;
            continue;
        }
        // Shown and painted meanwhile.
        platform.loop().runUntil([] { return false; }, std::chrono::milliseconds(600));
        RECT r{};
        ::GetWindowRect(win32Window(system.window(w.id)->nativeWindow()), &r);
        const RECT screen{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
        const std::wstring stem = base + L"\\" + w.name;
        if (!writeScreenRect(r, stem + L".png")) ++failures;
        if (!writeScreenRect(screen, stem + L"-screen.png")) ++failures;
        system.destroyWindow(w.id);
        platform.loop().runUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    return failures == 0 ? 0 : 1;
}

int runCheck() { return runReadinessCheck(readiness::probeFonts); }

}  // namespace exam
