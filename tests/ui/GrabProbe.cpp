#include "GrabProbe.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

struct GrabProbe::Connection {
    Display* display = XOpenDisplay(nullptr);
    std::string master;   // the name given to createMaster, when one was made
    int keyboard = 0;     // its device ids
    int pointer = 0;
    char answer[64] = "";
    ~Connection() {
        if (display && keyboard) {
            XIRemoveMasterInfo remove{XIRemoveMaster, keyboard, XIFloating, 0, 0};
            XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
            XSync(display, False);
        }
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

bool GrabProbe::createMaster(const char* name) {
    Display* d = connection_->display;
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
        return false;
    }
    XIAddMasterInfo add{XIAddMaster, const_cast<char*>(name), True, True};
    if (XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1) != Success) {
        return false;
    }
    XSync(d, False);
    const std::string keyboardName = std::string(name) + " keyboard";
    const std::string pointerName = std::string(name) + " pointer";
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (keyboardName == devices[i].name) connection_->keyboard = devices[i].deviceid;
        if (pointerName == devices[i].name) connection_->pointer = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    connection_->master = name;
    return connection_->keyboard != 0 && connection_->pointer != 0;
}

bool GrabProbe::masterLocked() {
    Display* d = connection_->display;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_ButtonPress);
    int results[2] = {};
    int i = 0;
    for (const int id : {connection_->keyboard, connection_->pointer}) {
        XIEventMask mask{id, int(sizeof bits), bits};
        results[i] = XIGrabDevice(d, id, DefaultRootWindow(d), CurrentTime, None, GrabModeAsync,
                                  GrabModeAsync, False, &mask);
        if (results[i] == GrabSuccess) XIUngrabDevice(d, id, CurrentTime);
        ++i;
    }
    XSync(d, False);
    std::snprintf(connection_->answer, sizeof connection_->answer, "keyboard %d pointer %d",
                  results[0], results[1]);
    return results[0] == AlreadyGrabbed && results[1] == AlreadyGrabbed;
}

const char* GrabProbe::lastMasterAnswer() const { return connection_->answer; }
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
