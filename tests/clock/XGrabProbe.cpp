// A second X client for the input lock's tests: it tries the grabs that the lock takes and says
// what the server answered (0 GrabSuccess, 1 AlreadyGrabbed, 2 GrabInvalidTime, 3
// GrabNotViewable, 4 GrabFrozen), as "keyboard K pointer P" on its standard output.
//
//   XGrabProbe try    grabs keyboard and pointer, reports, and ends (ending lets both go)
//   XGrabProbe hold   grabs the keyboard only, reports, and holds it until its input closes
//
// Exit status 0, or 2 when the display cannot be opened or the mode is unknown.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    const bool hold = argc == 2 && std::strcmp(argv[1], "hold") == 0;
    if (!hold && !(argc == 2 && std::strcmp(argv[1], "try") == 0)) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    const Window root = DefaultRootWindow(display);
    const int keyboard =
        XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    const int pointer = hold ? -1
                             : XGrabPointer(display, root, False, 0, GrabModeAsync, GrabModeAsync,
                                            None, None, CurrentTime);
    std::printf("keyboard %d pointer %d\n", keyboard, pointer);
    std::fflush(stdout);
    if (hold) {
        char c;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
    }
    XCloseDisplay(display);
    return 0;
}
