#include "ui/WindowSystem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/Log.h"

namespace exam {
namespace {

WindowSystem* currentSystem = nullptr;
WindowBackend* installedBackend = nullptr;

}  // namespace

void installWindowBackend(WindowBackend* backend) { installedBackend = backend; }

WindowBackend& windowBackend() {
    if (!installedBackend) {
        // A fault of the program's entry: no window can be shown without a backend.
        std::fputs("examclient: no window backend was installed before one was needed\n", stderr);
        std::abort();
    }
    return *installedBackend;
}

WindowBackend* installedWindowBackend() { return installedBackend; }

WindowSystem::WindowSystem() : WindowSystem(windowBackend()) {}

WindowSystem::WindowSystem(WindowBackend& backend) : backend_(backend) { currentSystem = this; }

WindowSystem::~WindowSystem() {
    *alive_ = false;
    while (!open_.empty()) {
        std::unique_ptr<Window> w = std::move(open_.back());
        open_.pop_back();
        w->close();
    }
    closing_.clear();
    if (currentSystem == this) currentSystem = nullptr;
}

WindowSystem* WindowSystem::current() { return currentSystem; }

void WindowSystem::define(WindowDefinition definition) {
    const WindowId id = definition.id;
    definitions_.insert_or_assign(id, std::move(definition));
}

Window* WindowSystem::window(WindowId id) const {
    for (const auto& w : open_) {
        if (w->id() == id) return w.get();
    }
    return nullptr;
}

Window* WindowSystem::bySerial(std::uint64_t serial) const {
    for (const auto& w : open_) {
        if (w->serial() == serial) return w.get();
    }
    return nullptr;
}

bool WindowSystem::openWindow(WindowId id, Modality modality) {
    if (Window* open = window(id)) {
        backend_.bringToFront(open->nativeWindow());
        return true;
    }
    auto found = definitions_.find(id);
    if (found == definitions_.end()) return false;
    const std::uint64_t serial = nextSerial_++;
    std::unique_ptr<Window> created = Window::create(*this, found->second, serial);
    if (!created) return false;
    Window* w = created.get();
    open_.push_back(std::move(created));

    const WindowDefinition& def = w->definition();
    if (def.centred) backend_.centre(w->nativeWindow());
    w->dispatch(def.events, Created);
    // The Created handler may have run a loop of its own in which the window went away.
    if (bySerial(serial) != w) return true;
    backend_.show(w->nativeWindow());
    if (modality == Modality::Modeless) return true;

    std::vector<std::pair<std::uint64_t, bool>> others;
    for (const auto& o : open_) {
        if (o.get() == w) continue;
        others.emplace_back(o->serial(), backend_.isEnabled(o->nativeWindow()));
        backend_.setEnabled(o->nativeWindow(), false);
    }
    const std::unique_ptr<EventLoop::LoopLevel> level = eventLoop().makeLevel();
    w->modalLevel_ = level.get();
    level->run();
    // Restored in reverse, so that a window listed twice ends as it was first found.
    for (auto it = others.rbegin(); it != others.rend(); ++it) {
        if (Window* o = bySerial(it->first)) backend_.setEnabled(o->nativeWindow(), it->second);
    }
    return true;
}

void WindowSystem::setVisible(WindowId id, bool visible) {
    if (Window* w = window(id)) backend_.setVisible(w->nativeWindow(), visible);
}

void WindowSystem::destroyWindow(WindowId id) {
    Window* w = window(id);
    if (!w) return;
    const std::uint64_t serial = w->serial();
    const std::weak_ptr<bool> alive = alive_;
    eventLoop().post([this, serial, alive] {
        if (!alive.expired()) destroyNow(serial);
    });
}

void WindowSystem::destroyNow(std::uint64_t serial) {
    auto it = std::find_if(open_.begin(), open_.end(),
                           [serial](const auto& w) { return w->serial() == serial; });
    if (it == open_.end()) return;  // already destroyed by an earlier request
    std::unique_ptr<Window> w = std::move(*it);
    open_.erase(it);
    w->close();
    // A window whose handler is suspended (in a modal loop or a message box) is freed when
    // that handler returns; its components raise nothing in the meantime.
    if (w->busy()) closing_.push_back(std::move(w));
    w.reset();
    if (open_.empty() && mainLevel_) mainLevel_->quit();
}

void WindowSystem::freeLater(Window* closed) {
    const std::weak_ptr<bool> alive = alive_;
    eventLoop().post([this, closed, alive] {
        if (alive.expired()) return;
        auto it = std::find_if(closing_.begin(), closing_.end(),
                               [closed](const auto& w) { return w.get() == closed; });
        if (it != closing_.end() && !(*it)->busy()) closing_.erase(it);
    });
}

void WindowSystem::run() {
    if (open_.empty()) return;
    const std::unique_ptr<EventLoop::LoopLevel> level = eventLoop().makeLevel();
    mainLevel_ = level.get();
    level->run();
    mainLevel_ = nullptr;
}

bool openWindow(WindowId id, Modality modality) {
    return WindowSystem::current() && WindowSystem::current()->openWindow(id, modality);
}

void setVisible(WindowId id, bool visible) {
    if (WindowSystem::current()) WindowSystem::current()->setVisible(id, visible);
}

void destroyWindow(WindowId id) {
    if (WindowSystem::current()) WindowSystem::current()->destroyWindow(id);
}

Window* findWindow(WindowId id) {
    return WindowSystem::current() ? WindowSystem::current()->window(id) : nullptr;
}

void messageBox(const Text& text, int flags) { messageBox(text, flags, GBK("信息：")); }

void messageBox(const Text& text, int flags, const Text& caption) {
    BoxIcon icon = BoxIcon::None;
    switch (flags & 0xF0) {
    case 16: icon = BoxIcon::Error; break;
    case 32: icon = BoxIcon::Question; break;
    case 48: icon = BoxIcon::Exclamation; break;
    case 64: icon = BoxIcon::Information; break;
    default: break;
    }
    WindowBackend* backend = installedWindowBackend();
    if (!backend) {
        logf("ui", "message box \"%s\" not shown: there are no windows", logText(caption).c_str());
        return;
    }
    backend->messageBox(text, icon, caption);
}

}  // namespace exam
