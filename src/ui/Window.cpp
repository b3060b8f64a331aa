#include "ui/Window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "clock/IntervalTimer.h"
#include "files/ZipArchiver.h"
#include "net/TcpClient.h"
#include "net/TcpListener.h"
#include "ui/Assets.h"
#include "ui/WindowSystem.h"

namespace exam {
namespace {

// A picture of the system (a window's or label's background, a picture box's first picture),
// decoded as any other picture.
Picture assetPicture(std::string_view name) {
    return name.empty() ? Picture() : decodePicture(assetBytes(name));
}

[[noreturn]] void unknownControl(const Text& name, const char* wanted) {
    std::fprintf(stderr, "examclient: no %s control named %s in this window\n", wanted,
                 name.toUtf8().c_str());
    std::abort();
}

const char* kindName(ControlKind kind) {
    switch (kind) {
    case ControlKind::Label: return "label";
    case ControlKind::EditBox: return "edit box";
    case ControlKind::Button: return "button";
    case ControlKind::CheckBox: return "check box";
    case ControlKind::PictureBox: return "picture box";
    case ControlKind::TabControl: return "tab control";
    case ControlKind::Timer: return "timer";
    case ControlKind::Client: return "client connection";
    case ControlKind::Listener: return "listener";
    case ControlKind::Archiver: return "archive";
    }
    return "?";
}

}  // namespace

struct Window::Control {
    const ControlDefinition& def;
    NativeHandle native = nullptr;  // visual controls: made by the backend, ended with the window
    int pages = 0;                  // tab control
    Bytes pendingPieces;            // picture box: pieces of a picture not whole yet
    std::unique_ptr<IntervalTimer> timer;
    std::unique_ptr<TcpClient> client;
    std::unique_ptr<TcpListener> listener;
    std::unique_ptr<ZipArchiver> archiver;
};

Window::Window(WindowSystem& system, const WindowDefinition& definition, std::uint64_t serial)
    : system_(system), backend_(system.backend()), definition_(definition), serial_(serial) {}

std::unique_ptr<Window> Window::create(WindowSystem& system, const WindowDefinition& definition,
                                       std::uint64_t serial) {
    std::unique_ptr<Window> window(new Window(system, definition, serial));
    if (!window->build()) return nullptr;
    return window;
}

Window::~Window() {
    // Components first: they release sockets and timers without raising events.
    for (auto& c : controls_) {
        c->timer.reset();
        c->client.reset();
        c->listener.reset();
        c->archiver.reset();
    }
    // A native control of this window may still have a frame on the stack (a context menu's
    // loop): the backend frees the window when that can no longer be so.
    if (native_) backend_.destroyWindow(native_);
}

bool Window::build() {
    native_ = backend_.createWindow(definition_, assetPicture(definition_.backgroundPicture),
                                    [this] { requestClose(); });
    if (!native_) return false;
    for (const ControlDefinition& def : definition_.controls) {
        if (!buildControl(def)) return false;
    }
    applyTabOrder();
    return true;
}

bool Window::buildControl(const ControlDefinition& def) {
    if (findAny(def.name)) return false;  // names are unique within a window
    NativeHandle parent = nullptr;
    if (!def.parent.empty()) {
        Control* p = findAny(def.parent);
        if (!p) return false;
        if (p->def.kind == ControlKind::TabControl) {
            if (def.page < 0 || def.page >= p->pages) return false;
        } else if (p->def.kind != ControlKind::PictureBox) {
            return false;
        }
        parent = p->native;
    }

    auto control = std::make_unique<Control>(Control{def});
    switch (def.kind) {
    case ControlKind::Label:
    case ControlKind::EditBox:
    case ControlKind::Button:
    case ControlKind::CheckBox:
    case ControlKind::PictureBox:
    case ControlKind::TabControl: {
        const Picture picture = assetPicture(def.kind == ControlKind::PictureBox ? def.picture
                                                                                 : def.backgroundPicture);
        std::function<void()> clicked;
        if (def.kind == ControlKind::Button || def.kind == ControlKind::CheckBox) {
            clicked = [this, &def] { dispatch(def.events, Clicked); };
        }
        control->native = backend_.createControl(native_, parent, def, picture, std::move(clicked));
        if (!control->native) return false;
        control->pages = std::max(1, def.pages);
        break;
    }
    case ControlKind::Timer: control->timer = std::make_unique<IntervalTimer>(def.timerPeriod); break;
    case ControlKind::Client: control->client = std::make_unique<TcpClient>(); break;
    case ControlKind::Listener:
        control->listener = std::make_unique<TcpListener>(def.listenerPort);
        break;
    case ControlKind::Archiver: control->archiver = std::make_unique<ZipArchiver>(); break;
    }
    controls_.push_back(std::move(control));
    bindComponentEvents(*controls_.back());
    return true;
}

void Window::bindComponentEvents(Control& c) {
    for (const EventBinding& b : c.def.events) {
        WindowHandler h = b.handler;
        if (!h) continue;
        // The components die before the window; their handlers never outlive it.
        if (c.timer) c.timer->bind(static_cast<IntervalTimer::Event>(b.event), [this, h] { dispatch(h); });
        if (c.client) c.client->bind(static_cast<TcpClient::Event>(b.event), [this, h] { dispatch(h); });
        if (c.listener) {
            c.listener->bind(static_cast<TcpListener::Event>(b.event), [this, h] { dispatch(h); });
        }
        if (c.archiver) {
            c.archiver->bind(static_cast<ZipArchiver::Event>(b.event),
                             [this, h](std::int32_t) -> std::optional<bool> {
                                 dispatch(h);
                                 return std::nullopt;
                             });
        }
    }
}

void Window::applyTabOrder() {
    std::vector<const Control*> ordered;
    for (const auto& c : controls_) {
        if (c->native && c->def.tabOrder >= 0) ordered.push_back(c.get());
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Control* a, const Control* b) { return a->def.tabOrder < b->def.tabOrder; });
    std::vector<NativeHandle> natives;
    for (const Control* c : ordered) natives.push_back(c->native);
    if (!natives.empty()) backend_.setTabOrder(natives);
}

Window::Control* Window::findAny(const Text& name) const {
    for (const auto& c : controls_) {
        if (c->def.name == name) return c.get();
    }
    return nullptr;
}

Window::Control& Window::find(const Text& name, ControlKind kind) {
    Control* c = findAny(name);
    if (!c || c->def.kind != kind) unknownControl(name, kindName(kind));
    return *c;
}

const Window::Control& Window::find(const Text& name, ControlKind kind) const {
    return const_cast<Window*>(this)->find(name, kind);
}

Window::Control& Window::textControl(const Text& name) const {
    Control* c = findAny(name);
    if (!c || (c->def.kind != ControlKind::Label && c->def.kind != ControlKind::EditBox)) {
        unknownControl(name, "label or edit box");
    }
    return *c;
}

void Window::setEnabled(const Text& name, bool enabled) {
    Control* c = findAny(name);
    if (!c || !c->native) unknownControl(name, "visual");
    backend_.setEnabled(c->native, enabled);
}

void Window::setText(const Text& name, const Text& text) {
    backend_.setText(textControl(name).native, text);
}

Text Window::getText(const Text& name) const { return backend_.text(textControl(name).native); }

void Window::setPicture(const Text& name, std::string_view bytes) {
    const NativeHandle box = find(name, ControlKind::PictureBox).native;
    backend_.showPicture(box, Picture());  // the old picture goes first, whatever the new bytes hold
    backend_.showPicture(box, decodePicture(bytes));
}

bool Window::appendPicture(const Text& name, std::string_view piece) {
    Control& box = find(name, ControlKind::PictureBox);
    Picture alone = decodePicture(piece);
    if (!alone.empty()) {
        box.pendingPieces.clear();
        backend_.showPicture(box.native, std::move(alone));
        return true;
    }
    Bytes& pending = box.pendingPieces;
    const std::size_t room = kMaxPicturePieces - std::min(pending.size(), kMaxPicturePieces);
    // Full: the piece is dropped, and the same pieces would only fail again.
    if (room == 0) return false;
    pending.append(piece.substr(0, std::min(piece.size(), room)));
    Picture together = decodePicture(pending);
    // Once the pieces form a picture, the next piece starts afresh.
    const bool shown = !together.empty();
    if (shown) pending.clear();
    backend_.showPicture(box.native, std::move(together));
    return shown;
}

void Window::selectPage(const Text& name, std::int32_t index) {
    const Control& tab = find(name, ControlKind::TabControl);
    backend_.selectPage(tab.native, std::clamp<std::int32_t>(index, 0, tab.pages - 1));
}

std::int32_t Window::currentPage(const Text& name) const {
    return backend_.currentPage(find(name, ControlKind::TabControl).native);
}

TcpClient& Window::client(const Text& name) { return *find(name, ControlKind::Client).client; }
TcpListener& Window::listener(const Text& name) {
    return *find(name, ControlKind::Listener).listener;
}
IntervalTimer& Window::timer(const Text& name) { return *find(name, ControlKind::Timer).timer; }
ZipArchiver& Window::archiver(const Text& name) {
    return *find(name, ControlKind::Archiver).archiver;
}

NativeHandle Window::nativeControl(const Text& name) const {
    Control* c = findAny(name);
    return c ? c->native : nullptr;
}

void Window::dispatch(WindowHandler handler) {
    if (closed_ || !handler) return;
    ++busyDepth_;
    handler(*this);
    --busyDepth_;
    if (closed_ && busyDepth_ == 0) system_.freeLater(this);
}

void Window::dispatch(const std::vector<EventBinding>& events, int event) {
    for (const EventBinding& b : events) {
        if (b.event == event) dispatch(b.handler);
    }
}

void Window::requestClose() {
    if (!closed_) system_.destroyWindow(id());
}

void Window::close() {
    closed_ = true;
    if (modalLevel_) modalLevel_->quit();
    modalLevel_ = nullptr;
    if (native_) backend_.setVisible(native_, false);
}

}  // namespace exam
