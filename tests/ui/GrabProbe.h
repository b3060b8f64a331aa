// A second X client for the console's lock test: asks the X server whether the keyboard can
// still be grabbed. Kept apart from the Qt code, whose names clash with Xlib's.
#pragma once

#include <memory>

class GrabProbe {
public:
    GrabProbe();  // opens $DISPLAY
    ~GrabProbe();
    bool ready() const;
    // True when another client holds the keyboard.
    bool locked();

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};
