// The window layer on Windows' own windows and controls, driven through the window layer and
// through real window messages delivered by the event loop: Esc and the close box, Tab through
// the window's order, texts in code page 936 crossing to the controls and back, a modal window's
// nested loop, the task-modal message box whose loop keeps the timers going, the imaging
// component's BMP. Needs a display (Xvfb under Wine).
#include <doctest.h>

#include <objbase.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/Utf16.h"
#include "ui/Assets.h"
#include "ui/Window.h"
#include "ui/WindowBackendWin32.h"
#include "ui/WindowSystem.h"

using namespace exam;

namespace {

int modalOpens = 0;
void onOpenDialog(Window&) {
    ++modalOpens;
    openWindow(WindowId::Confirm, Modality::Modal);
}

WindowDefinition hostDefinition() {
    return {.id = WindowId::Login, .caption = GBK("主窗口"), .width = 320, .height = 240,
            .controls = {
                {.kind = ControlKind::EditBox, .name = GBK("输入框"), .geometry = {10, 10, 120, 22},
                 .tabOrder = 0},
                {.kind = ControlKind::EditBox, .name = GBK("不可用框"), .geometry = {10, 40, 120, 22},
                 .disabled = true, .tabOrder = 1},
                {.kind = ControlKind::EditBox, .name = GBK("多行框"), .geometry = {10, 70, 200, 60},
                 .tabOrder = 2, .edit = {.multiLine = true, .verticalScrollBar = true}},
                {.kind = ControlKind::CheckBox, .name = GBK("选择框"), .geometry = {10, 140, 120, 20},
                 .tabOrder = 3, .caption = GBK("我已阅读")},
                {.kind = ControlKind::Button, .name = GBK("打开"), .geometry = {10, 170, 80, 24},
                 .tabOrder = 4, .caption = GBK("打开"), .events = {{Clicked, onOpenDialog}}},
                {.kind = ControlKind::Label, .name = GBK("标签"), .geometry = {140, 10, 160, 40},
                 .caption = GBK("标签")},
                {.kind = ControlKind::PictureBox, .name = GBK("图片框"), .geometry = {220, 70, 90, 90},
                 .picture = EXAM_ASSET("login-emblem.bmp"), .displayMode = DisplayMode::Centre},
            }};
}

WindowDefinition dialogDefinition() {
    return {.id = WindowId::Confirm, .caption = GBK("对话框"), .width = 200, .height = 100,
            .borderless = false,
            .controls = {{.kind = ControlKind::Button, .name = GBK("按钮"), .geometry = {10, 10, 80, 24},
                          .tabOrder = 0, .caption = GBK("确定")}}};
}

HWND native(const Window& w, const char* control) {
    return win32Window(control ? w.nativeControl(Text::fromUtf8(control)) : w.nativeWindow());
}

// Runs the loop until `done` or 10 s have passed (a hang fails the check, never the run).
bool runUntil(const std::function<bool()>& done) {
    return eventLoop().runUntil(done, std::chrono::seconds(10));
}

// A key as the keyboard brings it: posted to the window with the focus, taken from the queue
// by the event loop.
void pressKey(HWND target, WPARAM key) {
    ::PostMessageW(target, WM_KEYDOWN, key, 1);
    ::PostMessageW(target, WM_KEYUP, key, 0xC0000001);
}

std::wstring textOf(HWND hwnd) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

}  // namespace

TEST_CASE("Esc with the focus anywhere, and the close box, destroy the window; a modal window's "
          "loop ends with it") {
    struct Row {
        const char* name;
        const char* focus;  // nullptr: the window itself
        UINT message;       // WM_KEYDOWN (Esc) or WM_CLOSE (the close box, Alt+F4)
    };
    const Row rows[] = {
        {"window, Esc", nullptr, WM_KEYDOWN},
        {"edit box, Esc", "输入框", WM_KEYDOWN},
        {"multi-line box, Esc", "多行框", WM_KEYDOWN},
        {"check box, Esc", "选择框", WM_KEYDOWN},
        {"button, Esc", "打开", WM_KEYDOWN},
        {"close box", nullptr, WM_CLOSE},
    };
    for (const Row& row : rows) {
        CAPTURE(row.name);
        Win32Platform platform;
        WindowSystem system;
        system.define(hostDefinition());
        bool sent = false;
        bool watchdogFired = false;
        const auto send = eventLoop().makeTimer([&] {
            Window* w = system.window(WindowId::Login);
            if (!w) return;
            HWND target = native(*w, row.focus);
            ::SetFocus(target);
            if (row.message == WM_CLOSE) {
                ::PostMessageW(native(*w, nullptr), WM_CLOSE, 0, 0);
            } else {
                pressKey(target, VK_ESCAPE);
            }
            sent = true;
        });
        const auto watchdog = eventLoop().makeTimer([&] {
            watchdogFired = true;
            destroyWindow(WindowId::Login);
        });
        send->start(std::chrono::milliseconds(50), EventLoop::TimerKind::SingleShot);
        watchdog->start(std::chrono::seconds(10), EventLoop::TimerKind::SingleShot);
        CHECK(system.openWindow(WindowId::Login, Modality::Modal));  // returns once destroyed
        CHECK(sent);
        CHECK_FALSE(watchdogFired);
        CHECK(system.window(WindowId::Login) == nullptr);
    }
}

TEST_CASE("Tab goes through the window's order past a disabled box; a multi-line box keeps it") {
    Win32Platform platform;
    WindowSystem system;
    system.define(hostDefinition());
    REQUIRE(system.openWindow(WindowId::Login, Modality::Modeless));
    Window& w = *system.window(WindowId::Login);
    REQUIRE(runUntil([&] { return ::GetFocus() == native(w, "输入框"); }));
    w.setText(GBK("输入框"), GBK("考生"));

    pressKey(native(w, "输入框"), VK_TAB);
    CHECK(runUntil([&] { return ::GetFocus() == native(w, "多行框"); }));
    pressKey(native(w, "多行框"), VK_TAB);
    ::PostMessageW(native(w, "多行框"), WM_CHAR, L'\t', 1);
    runUntil([&] { return w.getText(GBK("多行框")) == Text("\t"); });
    CHECK(::GetFocus() == native(w, "多行框"));
    CHECK(w.getText(GBK("多行框")) == Text("\t"));

    ::SetFocus(native(w, "选择框"));
    pressKey(native(w, "选择框"), VK_TAB);
    CHECK(runUntil([&] { return ::GetFocus() == native(w, "打开"); }));
    pressKey(native(w, "打开"), VK_TAB);  // round to the first again, its text selected
    CHECK(runUntil([&] { return ::GetFocus() == native(w, "输入框"); }));
    DWORD from = 0, to = 0;
    ::SendMessageW(native(w, "输入框"), EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                   reinterpret_cast<LPARAM>(&to));
    CHECK(from == 0);
    CHECK(to == 2);
}

TEST_CASE("Texts cross to the controls in code page 936 and come back as the same bytes") {
    struct Row {
        const char* control;
        const char* utf8;
    };
    const Row rows[] = {
        {"标签", "考生号：２０２４ 張三"},
        {"输入框", "张三丰 ABC 123"},
        {"多行框", "第一行\r\n第二行：规则\r\n"},
    };
    Win32Platform platform;
    WindowSystem system;
    system.define(hostDefinition());
    REQUIRE(system.openWindow(WindowId::Login, Modality::Modeless));
    Window& w = *system.window(WindowId::Login);
    for (const Row& row : rows) {
        CAPTURE(row.control);
        const Text text = Text::fromUtf8(row.utf8);
        w.setText(Text::fromUtf8(row.control), text);
        CHECK(textOf(native(w, row.control)) == utf8ToUtf16(row.utf8));
        CHECK(w.getText(Text::fromUtf8(row.control)) == text);
    }
    // Characters typed into a box, as the keyboard's input method delivers them.
    w.setText(GBK("输入框"), Text());
    ::SetFocus(native(w, "输入框"));
    for (wchar_t c : std::wstring(L"李四")) ::PostMessageW(native(w, "输入框"), WM_CHAR, c, 1);
    CHECK(runUntil([&] { return w.getText(GBK("输入框")) == GBK("李四"); }));
}

TEST_CASE("The end of the Windows session is said once in the log; a cancelled end says nothing") {
    Win32Platform platform;
    WindowSystem system;
    system.define(hostDefinition());
    REQUIRE(system.openWindow(WindowId::Login, Modality::Modeless));
    std::vector<std::string> lines;
    setLogObserver([&](std::string_view line) { lines.emplace_back(line); }, StandardError::Silent);
    const HWND window = native(*system.window(WindowId::Login), nullptr);
    ::SendMessageW(window, WM_ENDSESSION, FALSE, 0);  // another program refused: the session goes on
    CHECK(lines.empty());
    ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
    ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
    setLogObserver({});
    REQUIRE(lines.size() == 1);
    CHECK(lines[0].find("ended from outside by the end of the Windows session") != std::string::npos);
    destroyWindow(WindowId::Login);
}

TEST_CASE("A modal window disables the others while their timers run in its loop") {
    Win32Platform platform;
    WindowSystem system;
    system.define(hostDefinition());
    system.define(dialogDefinition());
    REQUIRE(system.openWindow(WindowId::Login, Modality::Modeless));
    Window& host = *system.window(WindowId::Login);
    modalOpens = 0;
    int ticks = 0;
    bool hostDisabledInside = false, dialogShownInside = false;
    const auto ticker = eventLoop().makeTimer([&] {
        if (++ticks != 5) return;
        hostDisabledInside = !::IsWindowEnabled(native(host, nullptr));
        Window* dialog = system.window(WindowId::Confirm);
        dialogShownInside = dialog && ::IsWindowVisible(native(*dialog, nullptr));
        // The dialog's close box ends its loop.
        if (dialog) ::PostMessageW(native(*dialog, nullptr), WM_CLOSE, 0, 0);
    });
    ticker->start(std::chrono::milliseconds(20), EventLoop::TimerKind::Repeating);
    // A click as the mouse brings it: the button's own procedure makes the notification.
    ::PostMessageW(native(host, "打开"), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    ::PostMessageW(native(host, "打开"), WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    CHECK(runUntil([&] { return modalOpens == 1 && !system.window(WindowId::Confirm); }));
    CHECK(ticks >= 5);
    CHECK(hostDisabledInside);
    CHECK(dialogShownInside);
    CHECK(::IsWindowEnabled(native(host, nullptr)));
}

TEST_CASE("The message box shows caption and text, disables the windows and keeps timers going") {
    struct Row {
        int flags;
        const char* caption;  // nullptr: none given
        const wchar_t* shownCaption;
    };
    const Row rows[] = {
        {48, "登录失败", L"登录失败"},
        {64, nullptr, L"信息："},
    };
    for (const Row& row : rows) {
        CAPTURE(row.flags);
        Win32Platform platform;
        WindowSystem system;
        system.define(hostDefinition());
        REQUIRE(system.openWindow(WindowId::Login, Modality::Modeless));
        HWND host = native(*system.window(WindowId::Login), nullptr);
        int ticks = 0;
        std::wstring caption, text;
        bool hostDisabled = false;
        const auto ticker = eventLoop().makeTimer([&] {
            if (++ticks != 3) return;
            HWND box = nullptr;
            ::EnumThreadWindows(::GetCurrentThreadId(), [](HWND h, LPARAM found) {
                wchar_t name[16] = {};
                ::GetClassNameW(h, name, 16);
                if (std::wcscmp(name, L"#32770") != 0 || !::IsWindowVisible(h)) return TRUE;
                *reinterpret_cast<HWND*>(found) = h;
                return FALSE;
            }, reinterpret_cast<LPARAM>(&box));
            if (!box) return;
            caption = textOf(box);
            text = textOf(::GetDlgItem(box, 0xFFFF));  // the box's text control
            hostDisabled = !::IsWindowEnabled(host);
            ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        });
        ticker->start(std::chrono::milliseconds(20), EventLoop::TimerKind::Repeating);
        const Text message = GBK("考生信息有误，请重新输入");
        if (row.caption) {
            messageBox(message, row.flags, Text::fromUtf8(row.caption));
        } else {
            messageBox(message, row.flags);
        }
        CHECK(ticks >= 3);
        CHECK(caption == row.shownCaption);
        CHECK(text == L"考生信息有误，请重新输入");
        CHECK(hostDisabled);
        CHECK(::IsWindowEnabled(host));
    }
}

TEST_CASE("A window picture (24-bit BMP) through the imaging component, pixel for pixel") {
    const std::string_view bmp = assetBytes("login-banner.bmp");
    REQUIRE(bmp.size() > 54);
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const Picture picture = decodeWithWic(PictureFormat::Bmp, bmp);
    REQUIRE(picture.frames.size() == 1);
    const PictureFrame& f = picture.frames.front();
    std::int32_t width = 0, height = 0;
    std::uint32_t offset = 0;
    std::memcpy(&offset, bmp.data() + 10, 4);
    std::memcpy(&width, bmp.data() + 18, 4);
    std::memcpy(&height, bmp.data() + 22, 4);
    CHECK(f.width == width);
    CHECK(f.height == height);
    // Rows bottom-up, each padded to 4 bytes, blue-green-red.
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    int wrong = 0;
    for (int y = 0; y < height; y += 7) {
        for (int x = 0; x < width; x += 5) {
            const auto* p = reinterpret_cast<const unsigned char*>(bmp.data()) + offset +
                            static_cast<std::size_t>(height - 1 - y) * stride + static_cast<std::size_t>(x) * 3;
            if (f.pixel(x, y) != opaquePixel(p[2], p[1], p[0])) ++wrong;
        }
    }
    CHECK(wrong == 0);
}

namespace {

// A GIF written byte by byte, so that every frame's pixels are known: a 4-colour global palette,
// frames with their own place on the logical screen, delay, disposal and transparent colour.
// Each pixel is sent as a literal after a clear code, so the codes stay 3 bits wide.
struct GifFrame {
    int left, top, width, height;
    std::vector<int> indices;
    int delay;        // hundredths of a second
    int disposal;     // 0 to 3
    int transparent;  // the transparent colour's index, -1 for none
};

std::string gif(int width, int height, int background, const std::vector<GifFrame>& frames) {
    std::string out = "GIF89a";
    const auto word = [&out](int value) {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>(value >> 8);
    };
    word(width);
    word(height);
    out += '\x81';  // a global palette of 4 colours
    out += static_cast<char>(background);
    out += '\0';
    out += std::string("\xFF\x00\x00" "\x00\xFF\x00" "\x00\x00\xFF" "\xFF\xFF\xFF", 12);
    for (const GifFrame& f : frames) {
        out += "\x21\xF9\x04";
        out += static_cast<char>(f.disposal << 2 | (f.transparent >= 0 ? 1 : 0));
        word(f.delay);
        out += static_cast<char>(f.transparent >= 0 ? f.transparent : 0);
        out += '\0';
        out += '\x2C';
        word(f.left);
        word(f.top);
        word(f.width);
        word(f.height);
        out += '\0';
        out += '\x02';  // the smallest code size: codes of 3 bits, clear 4, end 5
        std::string codes;
        unsigned bits = 0, filled = 0;
        const auto put = [&](unsigned code) {
            bits |= code << filled;
            filled += 3;
            while (filled >= 8) {
                codes += static_cast<char>(bits & 0xFF);
                bits >>= 8;
                filled -= 8;
            }
        };
        for (int index : f.indices) {
            put(4);
            put(static_cast<unsigned>(index));
        }
        put(5);
        if (filled > 0) codes += static_cast<char>(bits & 0xFF);
        for (std::size_t at = 0; at < codes.size(); at += 255) {
            const std::string block = codes.substr(at, 255);
            out += static_cast<char>(block.size());
            out += block;
        }
        out += '\0';
    }
    out += '\x3B';
    return out;
}

}  // namespace

TEST_CASE("An animated GIF's frames as they show on its logical screen") {
    constexpr std::uint32_t R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF, W = 0xFFFFFFFF, T = 0;
    // Red over the whole screen; green and blue on the top row, cleared afterwards to the
    // background colour (blue), the frame having no transparent colour; white in a corner, undone
    // afterwards; a frame whose transparent colour lets the screen show through; green in the
    // other corner, cleared afterwards to transparent, the frame having a transparent colour.
    // (Qt's reader gives the same frames, as measured on Linux with these bytes.)
    const std::string bytes = gif(4, 2, 2, {
        {0, 0, 4, 2, {0, 0, 0, 0, 0, 0, 0, 0}, 5, 1, -1},
        {1, 0, 2, 1, {1, 2}, 20, 2, -1},
        {3, 1, 1, 1, {3}, 0, 3, 2},
        {0, 0, 2, 1, {3, 2}, 7, 1, 3},
        {0, 1, 1, 1, {1}, 3, 2, 0},
        {3, 0, 1, 1, {3}, 4, 1, -1},
    });
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const Picture picture = decodeWithWic(PictureFormat::Gif, bytes);
    struct Shown {
        std::vector<std::uint32_t> pixels;
        int delay;
    };
    const Shown expected[] = {
        {{R, R, R, R, R, R, R, R}, 50},
        {{R, G, B, R, R, R, R, R}, 200},
        {{R, B, B, R, R, R, R, W}, 100},
        {{R, B, B, R, R, R, R, R}, 70},
        {{R, B, B, R, G, R, R, R}, 30},
        {{R, B, B, W, T, R, R, R}, 40},
    };
    REQUIRE(picture.frames.size() == std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        CAPTURE(i);
        const PictureFrame& f = picture.frames[i];
        REQUIRE(f.width == 4);
        REQUIRE(f.height == 2);
        CHECK(f.pixels == expected[i].pixels);
        CHECK(f.delay == expected[i].delay);
    }
}
