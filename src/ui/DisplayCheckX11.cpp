// The desktop on Linux is an X11 display. It is asked for with libX11, bound by name as the
// input lock binds it, so that the client links no X library.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "ui/DisplayCheck.h"

namespace exam {

std::string displayProblem() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0) return {};
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        return "no display: DISPLAY is not set. Start examclient in the examinee's X11 desktop "
               "session (or with DISPLAY naming its display)";
    }
    void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!library) return {};  // the window layer will say what is missing
    using Open = void* (*)(const char*);
    const auto open = reinterpret_cast<Open>(dlsym(library, "XOpenDisplay"));
    if (!open) return {};
    // Kept open for the life of the process: an X server whose last client goes away resets
    // itself (a bare Xvfb does), and the window layer's connection, made right after this one
    // closed, would meet a server that refuses it meanwhile.
    static void* connection = nullptr;
    if (!connection) connection = open(nullptr);
    if (!connection) {
        return std::string("cannot open the display ") + display +
               ": no X server answers there, or this user may not use it (XAUTHORITY)";
    }
    return {};
}

}  // namespace exam
