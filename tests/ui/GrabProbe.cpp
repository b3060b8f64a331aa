#include "GrabProbe.h"

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <string_view>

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

std::set<int> GrabProbe::displayConnections() {
    // A local display is a socket of the server's in /tmp/.X11-unix (or the abstract name of
    // the same path): the address of the peer says which connections lead there.
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int fd = std::stoi(name);
        sockaddr_un peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
            peer.sun_family != AF_UNIX || size <= sizeof peer.sun_family) {
            continue;
        }
        const std::string_view path(peer.sun_path, size - sizeof peer.sun_family);
        if (path.find("/.X11-unix/X") != std::string_view::npos) found.insert(fd);
    }
    return found;
}

void GrabProbe::breakConnection(int fd) { ::shutdown(fd, SHUT_RDWR); }
