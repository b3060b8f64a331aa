#include "GrabProbe.h"

#include <X11/Xlib.h>

struct GrabProbe::Connection {
    Display* display = XOpenDisplay(nullptr);
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

GrabProbe::GrabProbe() : connection_(std::make_unique<Connection>()) {}
GrabProbe::~GrabProbe() = default;
bool GrabProbe::ready() const { return connection_->display != nullptr; }

bool GrabProbe::locked() {
    Display* d = connection_->display;
    const int result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync,
                                     CurrentTime);
    if (result == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return result == AlreadyGrabbed;
}
