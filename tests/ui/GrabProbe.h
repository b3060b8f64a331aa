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

    // The descriptors of this process's connections to the X server.
    static std::set<int> displayConnections();
    // Breaks one of them as a server that drops the client does: the server lets every grab
    // of that connection go, and its owner finds it closed at its next request.
    static void breakConnection(int fd);

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};
