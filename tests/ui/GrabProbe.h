// A second X client for the console's lock test: asks the X server whether the keyboard can
// still be grabbed. Kept apart from the Qt code, whose names clash with Xlib's.
#pragma once

#include <memory>
#include <set>

class GrabProbe {
public:
    GrabProbe();  // opens $DISPLAY
    ~GrabProbe();
    bool ready() const;
    // True when another client holds the keyboard.
    bool locked();

    // A second pair of master devices (XInput 2), as `xinput create-master NAME` makes it;
    // false when the server has no XInput 2. Removed again with the probe.
    bool createMaster(const char* name);
    // True when another client holds both the new master's keyboard and its pointer, asked with
    // XIGrabDevice; false when both can be grabbed (each is let go again at once).
    bool masterLocked();
    // Whether one device of the pair could be grabbed: "keyboard 0 pointer 1" style, for messages.
    const char* lastMasterAnswer() const;
    // The descriptors of this process's connections to the X server.
    static std::set<int> displayConnections();
    // Breaks one of them as a server that drops the client does: the server lets every grab
    // of that connection go, and its owner finds it closed at its next request.
    static void breakConnection(int fd);

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};
