// The readiness check's view of an X11 desktop: whether the display answers, and which keys of
// its keyboards carry server actions that no grab stops. The keymaps are read from the server
// with XKB, every keyboard of its own (with XInput 2 a desktop can have several, each with its
// own keymap), and each key's actions are looked at: SwitchScreen to another application (the
// virtual-terminal switch of Ctrl+Alt+F1...F12), Terminate (the server's end, Ctrl+Alt+Backspace)
// and the server's private actions "Ungrab" and "ClsGrb" (XF86Ungrab and XF86ClearGrab of the
// grab:break_actions option), which end every grab and so the input lock. The actions count, not
// the keysyms: they are what the server acts on.
//
// As the input lock does, this binds libX11 and libXi by name at run time; the client links no X
// library. Only reads: nothing of the display is changed.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "clock/InputLock.h"
#include "ui/ReadinessProbe.h"

namespace exam::readiness {
namespace {

struct Xlib {
    bool bound = false;
    std::string problem;
    decltype(&::XOpenDisplay) openDisplay = nullptr;
    decltype(&::XDefaultRootWindow) defaultRootWindow = nullptr;
    decltype(&::XServerVendor) serverVendor = nullptr;
    decltype(&::XVendorRelease) vendorRelease = nullptr;
    decltype(&::XInternAtom) internAtom = nullptr;
    decltype(&::XGetWindowProperty) getWindowProperty = nullptr;
    decltype(&::XFree) free = nullptr;
    decltype(&::XSetErrorHandler) setErrorHandler = nullptr;
    decltype(&::XSync) sync = nullptr;
    decltype(&::XQueryExtension) queryExtension = nullptr;
    decltype(&::XkbGetMap) getMap = nullptr;
    decltype(&::XkbFreeKeyboard) freeKeyboard = nullptr;
    decltype(&::XKeysymToString) keysymToString = nullptr;
    // libXi, optional here: without it only the core keyboard is read.
    decltype(&::XIQueryVersion) queryVersion = nullptr;
    decltype(&::XIQueryDevice) queryDevice = nullptr;
    decltype(&::XIFreeDeviceInfo) freeDeviceInfo = nullptr;
};

template <typename Function>
void bind(void* library, const char* name, Function& slot, std::string* missing) {
    void* address = library ? dlsym(library, name) : nullptr;
    slot = reinterpret_cast<Function>(address);
    if (!address && missing && missing->empty()) *missing = std::string("libX11.so.6 has no ") + name;
}

const Xlib& xlib() {
    static const Xlib bound = [] {
        Xlib x;
        void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = dlerror();
            x.problem = why ? why : "libX11.so.6 cannot be loaded";
            return x;
        }
        bind(library, "XOpenDisplay", x.openDisplay, &x.problem);
        bind(library, "XDefaultRootWindow", x.defaultRootWindow, &x.problem);
        bind(library, "XServerVendor", x.serverVendor, &x.problem);
        bind(library, "XVendorRelease", x.vendorRelease, &x.problem);
        bind(library, "XInternAtom", x.internAtom, &x.problem);
        bind(library, "XGetWindowProperty", x.getWindowProperty, &x.problem);
        bind(library, "XFree", x.free, &x.problem);
        bind(library, "XSetErrorHandler", x.setErrorHandler, &x.problem);
        bind(library, "XSync", x.sync, &x.problem);
        bind(library, "XQueryExtension", x.queryExtension, &x.problem);
        bind(library, "XkbGetMap", x.getMap, &x.problem);
        bind(library, "XkbFreeKeyboard", x.freeKeyboard, &x.problem);
        bind(library, "XKeysymToString", x.keysymToString, &x.problem);
        if (void* input = dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL)) {
            bind(input, "XIQueryVersion", x.queryVersion, nullptr);
            bind(input, "XIQueryDevice", x.queryDevice, nullptr);
            bind(input, "XIFreeDeviceInfo", x.freeDeviceInfo, nullptr);
        }
        x.bound = x.problem.empty();
        return x;
    }();
    return bound;
}

// The check's own connection, opened once and kept until the process ends: a bare X server
// resets itself when its last client goes, and the input lock opens its connection later.
Display* connection = nullptr;

// A request of the check that the server refuses (a keyboard gone between the list and the
// question) is noted, not fatal as Xlib's default handler would make it.
bool requestFailed = false;
XErrorHandler previousHandler = nullptr;
int onError(Display* display, XErrorEvent* error) {
    if (display == connection) {
        requestFailed = true;
        return 0;
    }
    return previousHandler ? previousHandler(display, error) : 0;
}

// The keyboards of the display: every XInput 2 keyboard (masters, their slaves and floating
// keyboards), or the core keyboard where the server or the library lacks XInput 2.
std::vector<unsigned> keyboards(const Xlib& x) {
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (!x.queryDevice || !x.queryExtension(connection, "XInputExtension", &opcode, &event, &error) ||
        x.queryVersion(connection, &major, &minor) != Success || major < 2) {
        return {XkbUseCoreKbd};
    }
    std::vector<unsigned> ids;
    int count = 0;
    XIDeviceInfo* devices = x.queryDevice(connection, XIAllDevices, &count);
    for (int i = 0; devices && i < count; ++i) {
        bool keys = devices[i].use == XIMasterKeyboard || devices[i].use == XISlaveKeyboard;
        for (int c = 0; !keys && c < devices[i].num_classes; ++c) {
            keys = devices[i].classes[c]->type == XIKeyClass;
        }
        if (keys) ids.push_back(unsigned(devices[i].deviceid));
    }
    if (devices) x.freeDeviceInfo(devices);
    if (ids.empty()) ids.push_back(XkbUseCoreKbd);
    return ids;
}

void addKey(std::vector<std::string>& keys, const std::string& name) {
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(name);
}

// Adds the keys of one keyboard's keymap whose actions are server actions; false when the
// keymap could not be read.
bool readKeymap(const Xlib& x, unsigned device, KeymapFacts& facts) {
    XkbDescPtr keymap = x.getMap(connection, XkbKeySymsMask | XkbKeyActionsMask, device);
    if (!keymap) return false;
    if (!keymap->map || !keymap->server) {
        x.freeKeyboard(keymap, 0, True);
        return false;
    }
    for (int key = keymap->min_key_code; key <= keymap->max_key_code; ++key) {
        if (!XkbKeyHasActions(keymap, key)) continue;
        const XkbAction* actions = XkbKeyActionsPtr(keymap, key);
        const char* name = XkbKeyNumSyms(keymap, key) > 0
                               ? x.keysymToString(XkbKeySym(keymap, key, 0))
                               : nullptr;
        const std::string keyName = name ? name : "keycode " + std::to_string(key);
        for (int i = 0; i < XkbKeyNumActions(keymap, key); ++i) {
            const XkbAction& action = actions[i];
            if (action.type == XkbSA_SwitchScreen &&
                (action.screen.flags & XkbSA_SwitchApplication)) {
                addKey(facts.terminalKeys, keyName);
            } else if (action.type == XkbSA_Terminate) {
                addKey(facts.terminateKeys, keyName);
            } else if (action.type == XkbSA_XFree86Private) {
                const auto* data = reinterpret_cast<const char*>(action.any.data);
                if (strncasecmp(data, "Ungrab", 6) == 0 || strncasecmp(data, "ClsGrb", 6) == 0) {
                    addKey(facts.grabBreakKeys, keyName);
                }
            }
        }
    }
    x.freeKeyboard(keymap, 0, True);
    return true;
}

}  // namespace

DisplayFacts probeDisplay() {
    DisplayFacts facts;
    const char* display = std::getenv("DISPLAY");
    facts.display = display ? display : "";
    facts.wayland = inputLockUnavailable();
    if (facts.display.empty()) {
        facts.problem = "DISPLAY is not set";
        return facts;
    }
    const Xlib& x = xlib();
    if (!x.bound) {
        facts.problem = x.problem;
        return facts;
    }
    if (!connection) connection = x.openDisplay(nullptr);
    if (!connection) {
        facts.problem = "no X server answers at " + facts.display +
                        ", or this user may not use it (XAUTHORITY)";
        return facts;
    }
    facts.reachable = true;
    facts.server = std::string(x.serverVendor(connection)) + " " +
                   std::to_string(x.vendorRelease(connection));
    if (!dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL)) {
        const char* why = dlerror();
        facts.lockLibraryProblem = why ? why : "libXi.so.6 cannot be loaded";
    }
    return facts;
}

KeymapFacts probeKeymaps() {
    KeymapFacts facts;
    const Xlib& x = xlib();
    if (!connection) {
        facts.problem = "no X display";
        return facts;
    }
    requestFailed = false;
    previousHandler = x.setErrorHandler(onError);
    const Window root = x.defaultRootWindow(connection);
    if (const Atom names = x.internAtom(connection, "_XKB_RULES_NAMES", True); names != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (x.getWindowProperty(connection, root, names, 0, 1024, False, XA_STRING, &type, &format,
                                &count, &after, &data) == Success &&
            data && format == 8) {
            // rules, model, layout, variant, options: five strings, each ended by a zero byte.
            std::vector<std::string> fields;
            const char* text = reinterpret_cast<const char*>(data);
            for (unsigned long start = 0; start <= count && fields.size() < 5;) {
                const std::string field(text + start, strnlen(text + start, count - start));
                fields.push_back(field);
                start += field.size() + 1;
            }
            facts.rulesNamesFound = true;
            facts.options = fields.size() == 5 ? fields[4] : std::string();
        }
        if (data) x.free(data);
    }
    for (const unsigned device : keyboards(x)) {
        if (readKeymap(x, device, facts)) ++facts.keyboards;
    }
    x.sync(connection, False);
    x.setErrorHandler(previousHandler);
    facts.read = facts.keyboards > 0;
    if (!facts.read) facts.problem = "the X server gave no keymap (no XKB?)";
    return facts;
}

}  // namespace exam::readiness
