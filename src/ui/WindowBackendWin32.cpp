// The window backend on the Windows API (WindowBackendWin32.h). A window is a top-level window
// of the client's own class; labels are owner-drawn STATIC controls, edit boxes, buttons and
// check boxes Windows' own EDIT and BUTTON controls; picture boxes, the tab control and its
// pages are plain child windows of the client's panel class, which draws the picture and parents
// the controls placed inside. A handle is the address of the backend's record of the window or
// control.
//
// Texts cross to Windows as UTF-16 from code page 936 (named, not the ANSI code page) and come
// back the same way. Every text is drawn in one Chinese font ("SimSun" with the GB2312 character
// set, which Windows' font mapper finds on every Chinese Windows and Wine maps to an installed
// Chinese font), at the control's character height.
//
// The event loop delivers the messages (EventLoopWin32.cpp): there is no dialog manager, so the
// controls themselves take Tab (the next control in the window's order), Shift+Tab and Esc
// (the window's close request when its definition says so), as the windows on Linux do; a
// multi-line edit box keeps Tab for itself. The close box and Alt+F4 ask for the close too: the
// window never closes by itself, the window layer destroys it.
#include "ui/WindowBackendWin32.h"

#include <wincodec.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/EventLoop.h"
#include "core/Log.h"
#include "core/Utf16.h"

namespace exam {

struct NativeObject {
    HWND hwnd = nullptr;
    bool topLevel = false;
    ControlKind kind = ControlKind::Label;
    NativeObject* window = nullptr;  // the top-level record (its own for a window)
    bool dead = false;               // ended: no callback any more

    // A window.
    std::function<void()> closeRequested;
    BackgroundMode mode = BackgroundMode::ButtonFace;
    bool escCloses = false;
    std::vector<HWND> tabOrder;
    HWND focus = nullptr;  // the control that had the focus last
    std::vector<std::unique_ptr<NativeObject>> controls;

    // A control.
    std::function<void()> clicked;
    Colour textColour = kBlack;
    Colour background = kButtonFace;
    HBRUSH brush = nullptr;
    Alignment alignment = Alignment::Left;
    bool border = false;
    bool multiLine = false;
    WNDPROC original = nullptr;  // Windows' own procedure of a subclassed control

    // The picture behind a window or a label (opaque, laid over the background colour).
    PictureFrame backdrop;
    // A picture box: its frames over its background colour, the one shown, its display mode.
    std::vector<PictureFrame> frames;
    std::size_t frame = 0;
    DisplayMode displayMode = DisplayMode::OwnSize;
    // A tab control: one panel per page.
    std::vector<HWND> pages;
    int currentPage = 0;

    ~NativeObject() {
        if (brush) ::DeleteObject(brush);
    }
};

namespace {

constexpr wchar_t kWindowClass[] = L"ExamClientWindow";
constexpr wchar_t kPanelClass[] = L"ExamClientPanel";
constexpr UINT_PTR kAnimationTimer = 1;

COLORREF colorRef(Colour c) { return RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

std::wstring wide(const Text& text) { return gbkToUtf16(text.view()); }

Text windowText(HWND hwnd) {
    std::wstring buffer(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
    buffer.resize(static_cast<std::size_t>(
        ::GetWindowTextW(hwnd, buffer.data(), static_cast<int>(buffer.size()))));
    return Text(utf16ToGbk(buffer));
}

// The end of the Windows session ends the process; the log says so once, as it says the end by
// a signal on Linux, and is closed whole.
void sessionEnds() {
    static bool said = false;
    if (said) return;
    said = true;
    logf("start", "ended from outside by the end of the Windows session; the answer archive and "
         "the paper folder stay on disk");
    closeLogFile();
}

// The frame laid over an opaque background colour: GDI draws pixels as they are, without their
// alpha. Takes the frame by value, so that a frame moved in is changed in place.
PictureFrame opaqueOver(PictureFrame frame, Colour background) {
    PictureFrame out = std::move(frame);
    const std::uint32_t br = (background >> 16) & 0xFF, bg = (background >> 8) & 0xFF,
                        bb = background & 0xFF;
    for (std::uint32_t& p : out.pixels) {
        const std::uint32_t a = p >> 24;
        if (a == 0xFF) continue;
        auto mix = [a](std::uint32_t fore, std::uint32_t back) {
            return (fore * a + back * (255 - a) + 127) / 255;
        };
        p = 0xFF000000u | mix((p >> 16) & 0xFF, br) << 16 | mix((p >> 8) & 0xFF, bg) << 8 |
            mix(p & 0xFF, bb);
    }
    return out;
}

// Draws `frame` into the rectangle at (x, y) of size w x h, stretched when the sizes differ.
void drawFrame(HDC dc, const PictureFrame& frame, int x, int y, int w, int h) {
    if (frame.empty() || w <= 0 || h <= 0) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = frame.width;
    info.bmiHeader.biHeight = -frame.height;  // rows from the top, as the picture holds them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    if (w != frame.width || h != frame.height) {
        ::SetStretchBltMode(dc, HALFTONE);
        ::SetBrushOrgEx(dc, 0, 0, nullptr);
    }
    ::StretchDIBits(dc, x, y, w, h, 0, 0, frame.width, frame.height, frame.pixels.data(), &info,
                    DIB_RGB_COLORS, SRCCOPY);
}

// Tiles `frame` over `area`, the tiles laid from (originX, originY).
void tileFrame(HDC dc, const PictureFrame& frame, const RECT& area, int originX, int originY) {
    if (frame.empty()) return;
    const int startX = originX - ((originX - area.left) / frame.width + 1) * frame.width;
    const int startY = originY - ((originY - area.top) / frame.height + 1) * frame.height;
    const int saved = ::SaveDC(dc);
    ::IntersectClipRect(dc, area.left, area.top, area.right, area.bottom);
    for (int y = startY; y < area.bottom; y += frame.height) {
        if (y + frame.height <= area.top) continue;
        for (int x = startX; x < area.right; x += frame.width) {
            if (x + frame.width <= area.left) continue;
            drawFrame(dc, frame, x, y, frame.width, frame.height);
        }
    }
    ::RestoreDC(dc, saved);
}

// Where a picture box shows its frame (as the Qt backend places it).
RECT pictureRect(const NativeObject& box, const RECT& client) {
    const PictureFrame& f = box.frames[box.frame];
    const int bw = client.right - client.left, bh = client.bottom - client.top;
    switch (box.displayMode) {
    case DisplayMode::OwnSize: return RECT{0, 0, f.width, f.height};
    case DisplayMode::Stretch: return client;
    case DisplayMode::Centre: {
        int w = f.width, h = f.height;
        if (w > bw || h > bh) {
            // Scaled down, keeping proportions.
            if (static_cast<long long>(w) * bh > static_cast<long long>(h) * bw) {
                h = static_cast<int>(static_cast<long long>(h) * bw / w);
                w = bw;
            } else {
                w = static_cast<int>(static_cast<long long>(w) * bh / h);
                h = bh;
            }
        }
        const int x = (bw - w) / 2, y = (bh - h) / 2;
        return RECT{x, y, x + w, y + h};
    }
    }
    return RECT{};
}

bool modifierDown() {
    return (::GetKeyState(VK_SHIFT) | ::GetKeyState(VK_CONTROL) | ::GetKeyState(VK_MENU)) < 0;
}

class Win32WindowBackend;
Win32WindowBackend* backendOfThread = nullptr;

class Win32WindowBackend final : public WindowBackend {
public:
    Win32WindowBackend() {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Win32WindowBackend::containerProcedure;
        windowClass.hInstance = instance;
        windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
        windowClass.lpszClassName = kWindowClass;
        ::RegisterClassExW(&windowClass);
        windowClass.hIcon = nullptr;
        windowClass.lpszClassName = kPanelClass;
        ::RegisterClassExW(&windowClass);
        backendOfThread = this;
    }

    ~Win32WindowBackend() override {
        for (auto& w : windows_) end(*w);
        windows_.clear();
        for (auto& [pixels, font] : fonts_) ::DeleteObject(font);
        if (backendOfThread == this) backendOfThread = nullptr;
    }

    NativeHandle createWindow(const WindowDefinition& def, const Picture& background,
                              std::function<void()> closeRequested) override {
        auto top = std::make_unique<NativeObject>();
        top->topLevel = true;
        top->window = top.get();
        top->closeRequested = std::move(closeRequested);
        top->mode = def.background;
        top->escCloses = def.escCloses;
        if (!background.empty()) top->backdrop = opaqueOver(background.frames.front(), kButtonFace);
        top->brush = ::CreateSolidBrush(colorRef(kButtonFace));

        DWORD style = WS_CLIPCHILDREN;
        style |= def.borderless ? WS_POPUP : (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
        const DWORD exStyle = def.inTaskbar ? WS_EX_APPWINDOW : WS_EX_TOOLWINDOW;
        RECT frame{0, 0, def.width, def.height};
        ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
        top->hwnd = ::CreateWindowExW(exStyle, kWindowClass, wide(def.caption).c_str(), style, 0, 0,
                                      frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                      nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (!top->hwnd) return nullptr;
        ::SendMessageW(top->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(0)), FALSE);
        objects_[top->hwnd] = top.get();
        windows_.push_back(std::move(top));
        return windows_.back().get();
    }

    NativeHandle createControl(NativeHandle window, NativeHandle parent,
                               const ControlDefinition& def, const Picture& picture,
                               std::function<void()> clicked) override {
        HWND parentWindow = parent ? parent->hwnd : window->hwnd;
        if (parent && parent->kind == ControlKind::TabControl) {
            if (def.page < 0 || def.page >= static_cast<int>(parent->pages.size())) return nullptr;
            parentWindow = parent->pages[static_cast<std::size_t>(def.page)];
        }
        auto c = std::make_unique<NativeObject>();
        c->kind = def.kind;
        c->window = window;
        c->clicked = std::move(clicked);
        c->textColour = def.textColour;
        c->background = def.background;
        c->brush = ::CreateSolidBrush(colorRef(def.background));
        c->alignment = def.alignment;
        c->border = def.border;
        c->multiLine = def.kind == ControlKind::EditBox && def.edit.multiLine;
        c->displayMode = def.displayMode;

        const wchar_t* className = kPanelClass;
        DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
        DWORD exStyle = 0;
        std::wstring caption;
        switch (def.kind) {
        case ControlKind::Label:
            className = L"STATIC";
            style |= SS_OWNERDRAW;
            caption = wide(def.caption);
            if (!picture.empty()) c->backdrop = opaqueOver(picture.frames.front(), def.background);
            break;
        case ControlKind::EditBox:
            className = L"EDIT";
            style |= WS_TABSTOP;
            if (def.edit.multiLine) {
                style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
                if (def.edit.verticalScrollBar) style |= WS_VSCROLL;
            } else {
                style |= ES_AUTOHSCROLL;
            }
            if (def.edit.readOnly) style |= ES_READONLY;
            if (!def.edit.hideSelection) style |= ES_NOHIDESEL;
            if (def.edit.sunkenBorder) exStyle |= WS_EX_CLIENTEDGE;
            caption = wide(def.caption);
            break;
        case ControlKind::Button:
            className = L"BUTTON";
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            caption = wide(def.caption);
            break;
        case ControlKind::CheckBox:
            className = L"BUTTON";
            style |= WS_TABSTOP | BS_AUTOCHECKBOX;
            caption = wide(def.caption);
            break;
        case ControlKind::PictureBox:
        case ControlKind::TabControl: style |= WS_CLIPCHILDREN; break;
        default: return nullptr;
        }
        c->hwnd = ::CreateWindowExW(exStyle, className, caption.c_str(), style, def.geometry.x,
                                    def.geometry.y, def.geometry.width, def.geometry.height,
                                    parentWindow, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (!c->hwnd) return nullptr;
        NativeObject* control = c.get();
        objects_[c->hwnd] = control;
        window->controls.push_back(std::move(c));

        ::SendMessageW(control->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(def.fontPixels)),
                       FALSE);
        if (def.kind == ControlKind::EditBox && def.edit.maxLength > 0) {
            ::SendMessageW(control->hwnd, EM_SETLIMITTEXT, static_cast<WPARAM>(def.edit.maxLength), 0);
        }
        if (def.kind == ControlKind::EditBox || def.kind == ControlKind::Button ||
            def.kind == ControlKind::CheckBox) {
            control->original = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(
                control->hwnd, GWLP_WNDPROC,
                reinterpret_cast<LONG_PTR>(&Win32WindowBackend::controlProcedure)));
        }
        if (def.kind == ControlKind::PictureBox) showPicture(control, picture);
        if (def.kind == ControlKind::TabControl) {
            for (int i = 0; i < std::max(1, def.pages); ++i) {
                HWND page = ::CreateWindowExW(0, kPanelClass, L"", WS_CHILD | WS_CLIPCHILDREN, 0, 0,
                                              def.geometry.width, def.geometry.height,
                                              control->hwnd, nullptr, ::GetModuleHandleW(nullptr),
                                              nullptr);
                if (!page) return nullptr;
                objects_[page] = control;  // drawn and answered as the tab control itself
                control->pages.push_back(page);
            }
            ::ShowWindow(control->pages.front(), SW_SHOWNA);
        }
        ::EnableWindow(control->hwnd, !def.disabled);
        if (def.visible) ::ShowWindow(control->hwnd, SW_SHOWNA);
        return control;
    }

    void destroyWindow(NativeHandle window) override {
        const auto found = std::find_if(windows_.begin(), windows_.end(),
                                        [window](const auto& w) { return w.get() == window; });
        if (found == windows_.end()) return;
        std::unique_ptr<NativeObject> top = std::move(*found);
        windows_.erase(found);
        end(*top);
        // A frame of this window's procedures may still be on the stack (a message box opened
        // from a click): the records go in a later turn of the loop.
        if (EventLoop* loop = installedEventLoop()) loop->destroyLater(std::move(top));
    }

    void setTabOrder(const std::vector<NativeHandle>& controls) override {
        if (controls.empty()) return;
        NativeObject* top = controls.front()->window;
        top->tabOrder.clear();
        for (NativeHandle c : controls) top->tabOrder.push_back(c->hwnd);
        top->focus = controls.front()->hwnd;
        if (::IsWindowVisible(top->hwnd)) ::SetFocus(top->focus);
    }

    void centre(NativeHandle window) override {
        RECT r;
        ::GetWindowRect(window->hwnd, &r);
        const int w = r.right - r.left, h = r.bottom - r.top;
        ::SetWindowPos(window->hwnd, nullptr, (::GetSystemMetrics(SM_CXSCREEN) - w) / 2,
                       (::GetSystemMetrics(SM_CYSCREEN) - h) / 2, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    void show(NativeHandle window) override {
        ::ShowWindow(window->hwnd, SW_SHOW);
        ::SetWindowPos(window->hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        ::SetForegroundWindow(window->hwnd);
        ::SetActiveWindow(window->hwnd);
        restoreFocus(*window);
        ::UpdateWindow(window->hwnd);
    }

    void bringToFront(NativeHandle window) override {
        if (::IsIconic(window->hwnd)) ::ShowWindow(window->hwnd, SW_RESTORE);
        ::SetWindowPos(window->hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        if (::IsWindowVisible(window->hwnd)) ::SetForegroundWindow(window->hwnd);
    }

    void setVisible(NativeHandle window, bool visible) override {
        ::ShowWindow(window->hwnd, visible ? SW_SHOW : SW_HIDE);
        if (visible) restoreFocus(*window);
    }
    bool isVisible(NativeHandle window) const override { return ::IsWindowVisible(window->hwnd); }

    void setEnabled(NativeHandle object, bool enabled) override {
        ::EnableWindow(object->hwnd, enabled);
        ::InvalidateRect(object->hwnd, nullptr, TRUE);
    }
    bool isEnabled(NativeHandle object) const override { return ::IsWindowEnabled(object->hwnd); }

    void setText(NativeHandle control, const Text& text) override {
        ::SetWindowTextW(control->hwnd, wide(text).c_str());
        if (control->kind == ControlKind::Label) ::InvalidateRect(control->hwnd, nullptr, TRUE);
    }
    Text text(NativeHandle control) const override { return windowText(control->hwnd); }

    void showPicture(NativeHandle box, Picture picture) override {
        ::KillTimer(box->hwnd, kAnimationTimer);
        box->frames.clear();
        box->frame = 0;
        // Each frame moved over, so that no second copy of an animation is held meanwhile.
        for (PictureFrame& f : picture.frames) box->frames.push_back(opaqueOver(std::move(f), box->background));
        if (box->frames.size() > 1) {
            ::SetTimer(box->hwnd, kAnimationTimer, static_cast<UINT>(std::max(box->frames[0].delay, 10)),
                       nullptr);
        }
        ::InvalidateRect(box->hwnd, nullptr, TRUE);
    }

    void selectPage(NativeHandle tab, int page) override {
        if (page < 0 || page >= static_cast<int>(tab->pages.size())) return;
        tab->currentPage = page;
        for (std::size_t i = 0; i < tab->pages.size(); ++i) {
            ::ShowWindow(tab->pages[i], static_cast<int>(i) == page ? SW_SHOWNA : SW_HIDE);
        }
    }
    int currentPage(NativeHandle tab) const override { return tab->currentPage; }

    void messageBox(const Text& text, BoxIcon icon, const Text& caption) override {
        // Task-modal: every window of the thread is disabled while the box shows, and the box's
        // own message loop goes on delivering their timers, sockets and posted tasks.
        ::MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(),
                      MB_OK | static_cast<UINT>(icon) | MB_TASKMODAL | MB_SETFOREGROUND);
    }

    void fatalErrorBox(const Text& text, const Text& caption) override {
        ::MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(),
                      MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST);
    }

    bool onRealDesktop() const override { return true; }

private:
    // One font per character height, kept for the backend's life.
    HFONT font(int pixels) {
        if (pixels <= 0) pixels = 12;
        const auto found = fonts_.find(pixels);
        if (found != fonts_.end()) return found->second;
        const HFONT made = ::CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                         GB2312_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                         DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"SimSun");
        fonts_[pixels] = made;
        return made;
    }

    void end(NativeObject& top) {
        top.dead = true;
        top.closeRequested = nullptr;
        for (auto& c : top.controls) {
            c->dead = true;
            c->clicked = nullptr;
        }
        ::ShowWindow(top.hwnd, SW_HIDE);
        ::DestroyWindow(top.hwnd);
        std::erase_if(objects_, [&top](const auto& entry) { return entry.second->window == &top; });
    }

    void restoreFocus(NativeObject& top) {
        if (!::IsWindowVisible(top.hwnd)) return;
        if (top.focus && ::IsWindow(top.focus) && ::IsWindowEnabled(top.focus)) {
            ::SetFocus(top.focus);
        } else if (::GetActiveWindow() == top.hwnd) {
            ::SetFocus(top.hwnd);
        }
    }

    NativeObject* lookUp(HWND hwnd) const {
        const auto found = objects_.find(hwnd);
        return found == objects_.end() ? nullptr : found->second;
    }

    static void requestClose(NativeObject& top) {
        if (top.dead || !top.closeRequested) return;
        const std::function<void()> request = top.closeRequested;  // it may end the window
        request();
    }

    // Tab and Shift+Tab: the next (previous) enabled and visible control of the window's order.
    static void moveFocus(NativeObject& top, HWND from, bool backwards) {
        const auto& order = top.tabOrder;
        if (order.empty()) return;
        const auto at = std::find(order.begin(), order.end(), from);
        const std::size_t n = order.size();
        std::size_t i = at == order.end() ? (backwards ? 0 : n - 1)
                                          : static_cast<std::size_t>(at - order.begin());
        for (std::size_t step = 0; step < n; ++step) {
            i = backwards ? (i + n - 1) % n : (i + 1) % n;
            HWND next = order[i];
            if (::IsWindowVisible(next) && ::IsWindowEnabled(next)) {
                ::SetFocus(next);
                wchar_t name[8] = {};
                ::GetClassNameW(next, name, 8);
                // A single-line edit box entered by Tab shows its text selected, as on Linux.
                if (std::wstring_view(name) == L"Edit" &&
                    !(::GetWindowLongW(next, GWL_STYLE) & ES_MULTILINE)) {
                    ::SendMessageW(next, EM_SETSEL, 0, -1);
                }
                return;
            }
        }
    }

    void paintPanel(HWND hwnd, const NativeObject* self) {
        PAINTSTRUCT paint;
        HDC dc = ::BeginPaint(hwnd, &paint);
        RECT client;
        ::GetClientRect(hwnd, &client);
        if (!self) {
            ::FillRect(dc, &client, ::GetSysColorBrush(COLOR_BTNFACE));
        } else if (self->topLevel) {
            if (self->mode == BackgroundMode::ButtonFace || self->backdrop.empty()) {
                ::FillRect(dc, &client, self->brush);
            } else if (self->mode == BackgroundMode::Tiled) {
                tileFrame(dc, self->backdrop, client, 0, 0);
            } else {
                drawFrame(dc, self->backdrop, 0, 0, client.right, client.bottom);
            }
        } else {
            ::FillRect(dc, &client, self->brush);
            if (self->kind == ControlKind::PictureBox && !self->frames.empty()) {
                const RECT r = pictureRect(*self, client);
                drawFrame(dc, self->frames[self->frame], r.left, r.top, r.right - r.left,
                          r.bottom - r.top);
            }
        }
        ::EndPaint(hwnd, &paint);
    }

    static void drawLabel(const NativeObject& label, const DRAWITEMSTRUCT& item) {
        HDC dc = item.hDC;
        RECT r = item.rcItem;
        if (label.backdrop.empty()) {
            ::FillRect(dc, &r, label.brush);
        } else {
            // Laid from the parent's origin, so that the label blends into a picture box that
            // shows the same picture.
            POINT origin{0, 0};
            ::MapWindowPoints(::GetParent(label.hwnd), label.hwnd, &origin, 1);
            tileFrame(dc, label.backdrop, r, origin.x, origin.y);
        }
        if (label.border) ::FrameRect(dc, &r, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
        const std::wstring text = gbkToUtf16(windowText(label.hwnd).view());
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, ::IsWindowEnabled(label.hwnd) ? colorRef(label.textColour)
                                                         : ::GetSysColor(COLOR_GRAYTEXT));
        const HGDIOBJ old = ::SelectObject(
            dc, reinterpret_cast<HFONT>(::SendMessageW(label.hwnd, WM_GETFONT, 0, 0)));
        const UINT format = DT_NOPREFIX | DT_EXPANDTABS | DT_TOP |
                            (label.alignment == Alignment::Centre ? DT_CENTER : DT_LEFT);
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, format);
        ::SelectObject(dc, old);
    }

    static LRESULT CALLBACK containerProcedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
        Win32WindowBackend* self = backendOfThread;
        NativeObject* object = self ? self->lookUp(hwnd) : nullptr;
        switch (message) {
        case WM_ERASEBKGND: return 1;  // WM_PAINT covers every pixel
        case WM_PAINT: {
            if (self) {
                self->paintPanel(hwnd, object);
                return 0;
            }
            break;
        }
        case WM_COMMAND:
            if (HIWORD(w) == BN_CLICKED && l && self) {
                NativeObject* control = self->lookUp(reinterpret_cast<HWND>(l));
                if (control && !control->dead && control->clicked) {
                    const std::function<void()> clicked = control->clicked;
                    clicked();
                }
                return 0;
            }
            break;
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(l);
            NativeObject* label = self ? self->lookUp(item->hwndItem) : nullptr;
            if (label && label->kind == ControlKind::Label) {
                drawLabel(*label, *item);
                return TRUE;
            }
            break;
        }
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN: {
            NativeObject* control = self ? self->lookUp(reinterpret_cast<HWND>(l)) : nullptr;
            if (control && control->brush) {
                HDC dc = reinterpret_cast<HDC>(w);
                ::SetTextColor(dc, ::IsWindowEnabled(control->hwnd) ? colorRef(control->textColour)
                                                                    : ::GetSysColor(COLOR_GRAYTEXT));
                ::SetBkColor(dc, colorRef(control->background));
                return reinterpret_cast<LRESULT>(control->brush);
            }
            break;
        }
        case WM_CLOSE:
            // The close box, Alt+F4, the system menu: a request; the window layer destroys it.
            if (object && object->topLevel) requestClose(*object);
            return 0;
        case WM_ENDSESSION:
            // The session ends (sign-out, shut-down): Windows ends the process once the top-level
            // windows have answered, without a close request. Said once in the log first.
            if (w && object && object->topLevel) sessionEnds();
            return 0;
        case WM_KEYDOWN:
            if (object && object->topLevel && w == VK_ESCAPE && object->escCloses && !modifierDown()) {
                requestClose(*object);
                return 0;
            }
            break;
        case WM_ACTIVATE:
            if (object && object->topLevel) {
                if (LOWORD(w) == WA_INACTIVE) {
                    HWND focus = ::GetFocus();
                    if (focus && ::IsChild(hwnd, focus)) object->focus = focus;
                } else if (self) {
                    self->restoreFocus(*object);
                    return 0;
                }
            }
            break;
        case WM_TIMER:
            if (w == kAnimationTimer && object && object->kind == ControlKind::PictureBox &&
                object->frames.size() > 1) {
                object->frame = (object->frame + 1) % object->frames.size();
                ::SetTimer(hwnd, kAnimationTimer,
                           static_cast<UINT>(std::max(object->frames[object->frame].delay, 10)), nullptr);
                ::InvalidateRect(hwnd, nullptr, FALSE);
                return 0;
            }
            break;
        default: break;
        }
        return ::DefWindowProcW(hwnd, message, w, l);
    }

    // Edit boxes, buttons and check boxes: Windows' own procedure, with Tab and Esc taken first.
    static LRESULT CALLBACK controlProcedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
        Win32WindowBackend* self = backendOfThread;
        NativeObject* control = self ? self->lookUp(hwnd) : nullptr;
        if (!control) {
            // Ended: the procedure Windows gave the control's class.
            wchar_t name[8] = {};
            ::GetClassNameW(hwnd, name, 8);
            WNDCLASSW info{};
            ::GetClassInfoW(nullptr, name, &info);
            return ::CallWindowProcW(info.lpfnWndProc, hwnd, message, w, l);
        }
        const WNDPROC original = control->original;
        switch (message) {
        case WM_KEYDOWN:
            if (w == VK_ESCAPE && !modifierDown()) {
                if (control->window->escCloses) requestClose(*control->window);
                return 0;
            }
            if (w == VK_TAB && !control->multiLine && (::GetKeyState(VK_CONTROL) | ::GetKeyState(VK_MENU)) >= 0) {
                moveFocus(*control->window, hwnd, ::GetKeyState(VK_SHIFT) < 0);
                return 0;
            }
            break;
        case WM_CHAR:
            // The characters of the keys taken above: no beep, no tab in a one-line box.
            if (w == 0x1B || (w == L'\t' && !control->multiLine)) return 0;
            break;
        case WM_SETFOCUS: control->window->focus = hwnd; break;
        default: break;
        }
        return ::CallWindowProcW(original, hwnd, message, w, l);
    }

    std::vector<std::unique_ptr<NativeObject>> windows_;
    std::unordered_map<HWND, NativeObject*> objects_;
    std::map<int, HFONT> fonts_;
};

// The smallest owner of a COM interface.
template <class T>
class Com {
public:
    Com() = default;
    ~Com() {
        if (p_) p_->Release();
    }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    T** put() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

}  // namespace

std::unique_ptr<WindowBackend> makeWin32WindowBackend() {
    return std::make_unique<Win32WindowBackend>();
}

HWND win32Window(NativeHandle handle) { return handle ? handle->hwnd : nullptr; }

namespace {

// A number of the picture's metadata ("/imgdesc/Left"), or `fallback` when the data has none.
unsigned metadataNumber(IWICMetadataQueryReader* reader, const wchar_t* name, unsigned fallback) {
    if (!reader) return fallback;
    PROPVARIANT value{};
    unsigned out = fallback;
    if (SUCCEEDED(reader->GetMetadataByName(name, &value))) {
        switch (value.vt) {
        case VT_UI1: out = value.bVal; break;
        case VT_UI2: out = value.uiVal; break;
        case VT_UI4: out = value.ulVal; break;
        case VT_BOOL: out = value.boolVal ? 1 : 0; break;
        default: break;
        }
    }
    ::PropVariantClear(&value);
    return out;
}

// One decoded frame as 32-bit BGRA, which in memory is the picture's 0xAARRGGBB on a
// little-endian machine; empty on any failure or beyond the size limits.
PictureFrame convertedFrame(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame) {
    PictureFrame out;
    Com<IWICFormatConverter> converter;
    UINT width = 0, height = 0;
    if (FAILED(frame->GetSize(&width, &height)) || !pictureSizeAcceptable(width, height) ||
        FAILED(factory->CreateFormatConverter(converter.put())) ||
        FAILED(converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                     nullptr, 0, WICBitmapPaletteTypeCustom))) {
        return out;
    }
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.pixels.resize(static_cast<std::size_t>(width) * height);
    if (FAILED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(out.pixels.size() * 4),
                                     reinterpret_cast<BYTE*>(out.pixels.data())))) {
        return {};
    }
    return out;
}

// The colour that a frame of disposal 2 leaves its rectangle in: the global palette's background
// colour, opaque; transparent where the GIF has no global palette (or WIC none to give).
std::uint32_t gifBackground(IWICImagingFactory* factory, IWICBitmapDecoder* decoder,
                            IWICMetadataQueryReader* screenData) {
    if (!metadataNumber(screenData, L"/logscrdesc/GlobalColorTableFlag", 0)) return 0;
    const unsigned index = metadataNumber(screenData, L"/logscrdesc/BackgroundColorIndex", 0);
    Com<IWICPalette> palette;
    WICColor colours[256] = {};
    UINT count = 0;
    if (FAILED(factory->CreatePalette(palette.put())) || FAILED(decoder->CopyPalette(palette.get())) ||
        FAILED(palette->GetColors(256, colours, &count)) || index >= count) {
        return 0;
    }
    return colours[index] | 0xFF000000u;
}

// The frames of a GIF as they show: WIC gives each frame as stored (a rectangle somewhere on
// the logical screen), so they are drawn in turn on the screen, each leaving it as its disposal
// says (1: as drawn; 2: its rectangle cleared; 3: as it was before the frame), which is what
// Qt's reader gives. Cleared is Qt's rule as measured with its reader: transparent when the frame
// has a transparent colour, the global palette's background colour when it has none.
void composeGif(IWICImagingFactory* factory, IWICBitmapDecoder* decoder, Picture& picture) {
    UINT count = 0;
    if (FAILED(decoder->GetFrameCount(&count)) || count == 0) return;
    Com<IWICMetadataQueryReader> screenData;
    decoder->GetMetadataQueryReader(screenData.put());
    int screenWidth = static_cast<int>(metadataNumber(screenData.get(), L"/logscrdesc/Width", 0));
    int screenHeight = static_cast<int>(metadataNumber(screenData.get(), L"/logscrdesc/Height", 0));
    const std::uint32_t background = gifBackground(factory, decoder, screenData.get());
    PictureFrame canvas;
    // Every frame is a whole screen: an animation keeps only the frames that fit into one
    // picture's worth of pixels, the first one always (as Qt's reader is used).
    long long pixels = 0;
    for (UINT index = 0; index < count && index < static_cast<UINT>(kMaxPictureFrames); ++index) {
        Com<IWICBitmapFrameDecode> frame;
        if (FAILED(decoder->GetFrame(index, frame.put()))) break;
        const PictureFrame part = convertedFrame(factory, frame.get());
        if (part.empty()) break;
        Com<IWICMetadataQueryReader> data;
        frame->GetMetadataQueryReader(data.put());
        const int left = static_cast<int>(metadataNumber(data.get(), L"/imgdesc/Left", 0));
        const int top = static_cast<int>(metadataNumber(data.get(), L"/imgdesc/Top", 0));
        const unsigned disposal = metadataNumber(data.get(), L"/grctlext/Disposal", 0);
        const bool transparency = metadataNumber(data.get(), L"/grctlext/TransparencyFlag", 0) != 0;
        const unsigned delay = metadataNumber(data.get(), L"/grctlext/Delay", 0) * 10;
        if (index == 0) {
            // A screen smaller than the first frame (or none given) is as large as the frame.
            screenWidth = std::max(screenWidth, left + part.width);
            screenHeight = std::max(screenHeight, top + part.height);
            if (!pictureSizeAcceptable(screenWidth, screenHeight)) return;
            canvas.width = screenWidth;
            canvas.height = screenHeight;
            canvas.pixels.assign(static_cast<std::size_t>(screenWidth) * screenHeight, 0);
        }
        pixels += static_cast<long long>(screenWidth) * screenHeight;
        if (pixels > kMaxPicturePixels && index > 0) break;
        const std::vector<std::uint32_t> before = disposal == 3 ? canvas.pixels : std::vector<std::uint32_t>();
        const int right = std::min(screenWidth, left + part.width);
        const int bottom = std::min(screenHeight, top + part.height);
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                const std::uint32_t pixel = part.pixel(x - left, y - top);
                // The frame's transparent colour lets the screen show through.
                if (pixel >> 24) canvas.pixels[static_cast<std::size_t>(y) * screenWidth + x] = pixel;
            }
        }
        PictureFrame shown = canvas;
        shown.delay = delay <= 10 ? 100 : static_cast<int>(delay);
        picture.frames.push_back(std::move(shown));
        if (disposal == 2) {
            const std::uint32_t cleared = transparency ? 0 : background;
            for (int y = top; y < bottom; ++y) {
                for (int x = left; x < right; ++x) {
                    canvas.pixels[static_cast<std::size_t>(y) * screenWidth + x] = cleared;
                }
            }
        } else if (disposal == 3) {
            canvas.pixels = before;
        }
    }
}

}  // namespace

Picture decodeWithWic(PictureFormat format, std::string_view bytes) {
    GUID container{};
    switch (format) {
    case PictureFormat::Bmp: container = GUID_ContainerFormatBmp; break;
    case PictureFormat::Icon:
    case PictureFormat::Cursor: container = GUID_ContainerFormatIco; break;
    case PictureFormat::Gif: container = GUID_ContainerFormatGif; break;
    default: return {};
    }
    if (bytes.size() > 0xFFFFFFFFu) return {};
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Picture picture;
    {
        Com<IWICImagingFactory> factory;
        Com<IWICStream> stream;
        Com<IWICBitmapDecoder> decoder;
        Com<IWICBitmapFrameDecode> frame;
        if (SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IWICImagingFactory,
                                         reinterpret_cast<void**>(factory.put()))) &&
            SUCCEEDED(factory->CreateStream(stream.put())) &&
            SUCCEEDED(stream->InitializeFromMemory(
                reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                static_cast<DWORD>(bytes.size()))) &&
            SUCCEEDED(factory->CreateDecoder(container, nullptr, decoder.put())) &&
            SUCCEEDED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand))) {
            if (format == PictureFormat::Gif) {
                composeGif(factory.get(), decoder.get(), picture);
            } else if (SUCCEEDED(decoder->GetFrame(0, frame.put()))) {
                PictureFrame out = convertedFrame(factory.get(), frame.get());
                if (!out.empty()) {
                    out.delay = 100;
                    picture.frames.push_back(std::move(out));
                }
            }
        }
    }
    if (SUCCEEDED(com)) ::CoUninitialize();
    return picture;
}

}  // namespace exam
