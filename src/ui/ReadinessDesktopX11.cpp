// The readiness check's items of an X11 desktop on Linux: the display, the input lock taken and
// let go, the keys that the X server and the kernel act on whatever holds the keyboard (virtual
// terminals, the X server's end, SysRq, XKB's grab breaking), and what a Debian technician does
// about the portable items' findings.
#include "clock/InputLock.h"
#include "ui/ReadinessItems.h"
#include "ui/ReadinessProbe.h"

namespace exam::readiness {
namespace {

// The hardening script as the package installs it, and where it lies in a source tree.
constexpr const char* kHardening =
    "run examclient-harden as root (scripts/harden-exam-pc.sh in a source tree)";

// The display ------------------------------------------------------------------------------

const char* kSessionRemedy = "log out and choose an X11 (Xorg) session at the login screen, then "
                             "check again in that session";
const char* kDisplayRemedy = "run the check in the examinee's X11 desktop session (or with "
                             "DISPLAY and XAUTHORITY naming its display)";

ReadinessItem displayItem(const DisplayFacts& display) {
    if (!display.wayland.empty()) {
        return item("display", Verdict::NotReady,
                    display.wayland + ": an X grab there holds only the X programs, so the "
                    "client refuses to start", kSessionRemedy);
    }
    if (!display.reachable) {
        return item("display", Verdict::NotReady, "no display: " + display.problem, kDisplayRemedy);
    }
    return item("display", Verdict::Ready, "X11 display " + display.display + " answers (" +
                display.server + "); not a Wayland session");
}

// Why an item of the desktop was not looked at, or empty when it can be.
std::string desktopUnchecked(const DisplayFacts& display) {
    if (!display.wayland.empty()) return "a Wayland session (see display)";
    if (!display.reachable) return "no X display (see display)";
    return {};
}

ReadinessItem lockItem(const DisplayFacts& display) {
    if (const std::string why = desktopUnchecked(display); !why.empty()) {
        return item("input lock", Verdict::NotReady, "not tried: " + why,
                    display.wayland.empty() ? kDisplayRemedy : kSessionRemedy);
    }
    if (!display.lockLibraryProblem.empty()) {
        return item("input lock", Verdict::NotReady, display.lockLibraryProblem +
                    ": the client cannot lock every keyboard and pointer",
                    "install libxi6 (apt-get install libxi6)");
    }
    blockInput(true);
    const LockOutcome taken = lastLockOutcome();
    blockInput(false);
    const LockOutcome released = lastLockOutcome();
    const std::string masters = plural(taken.keyboards, "master keyboard") + ", " +
                                plural(taken.pointers, "master pointer");
    if (!taken.taken) {
        return item("input lock", Verdict::NotReady, "refused: " + taken.problem + " (" + masters +
                    " tried)", "close the program that holds the keyboard or the pointer (an "
                    "open menu, a screen locker, a remote-control or game program), then check "
                    "again");
    }
    if (!released.taken) {
        return item("input lock", Verdict::NotReady, "taken (" + masters + "), but the release "
                    "failed: " + released.problem, "check again; if it stays so, restart the "
                    "desktop session");
    }
    return item("input lock", Verdict::Ready, "taken and let go: every master (" + masters + ")");
}

std::string keymapOptions(const KeymapFacts& keymap) {
    if (!keymap.rulesNamesFound) return "keymap options unknown (no _XKB_RULES_NAMES)";
    return "keymap options: " + (keymap.options.empty() ? std::string("none") : keymap.options);
}

ReadinessItem serverKeysItem(const DisplayFacts& display, const KeymapFacts& keymap,
                             const XorgConfigFacts& config) {
    if (!display.wayland.empty()) {
        return item("server keys", Verdict::NotReady, "not checked: in a Wayland session the "
                    "compositor handles these keys", kSessionRemedy);
    }
    struct Way {
        const char* keys;  // what a person presses
        const char* doesOne;
        const char* doesMany;
        const char* flag;
        const std::optional<XorgFlag>& setting;
        const std::vector<std::string>& found;
    };
    const Way ways[] = {
        {"Ctrl+Alt+F1...F12", "switches to another virtual terminal",
         "switch to another virtual terminal", "DontVTSwitch", config.dontVTSwitch,
         keymap.terminalKeys},
        {"Ctrl+Alt+Backspace", "ends the X server", "end the X server", "DontZap", config.dontZap,
         keymap.terminateKeys},
    };
    std::vector<std::string> closed, open, unknown;
    for (const Way& way : ways) {
        if (way.setting && way.setting->on) {
            closed.push_back(format("%s closed by %s in %s", way.keys, way.flag,
                                    way.setting->file.c_str()));
        } else if (!keymap.read) {
            unknown.push_back(format("%s (the X configuration does not set %s)", way.keys, way.flag));
        } else if (way.found.empty()) {
            closed.push_back(format("%s closed: no key has that action", way.keys));
        } else {
            open.push_back(keysThat(way.found, way.doesOne, way.doesMany));
        }
    }
    std::string context = keymap.read ? keymapOptions(keymap) : std::string();
    if (config.keyboardXkbOptions) {
        if (!context.empty()) context += "; ";
        context += "the X configuration gives keyboards XkbOptions \"" + *config.keyboardXkbOptions +
                   "\" (" + config.keyboardXkbOptionsFile + ")";
    }
    if (!config.unreadable.empty()) {
        if (!context.empty()) context += "; ";
        context += "not read: " + join(config.unreadable, ", ");
    }
    if (!context.empty()) context = " (" + context + ")";
    const std::string fix = std::string(kHardening) + " for DontVTSwitch, DontZap and "
                            "srvrkeys:none, then restart the X server (the display manager or the "
                            "computer)";
    if (!open.empty()) {
        return item("server keys", Verdict::NotReady, join(open, "; ") + context, fix);
    }
    if (!unknown.empty()) {
        return item("server keys", Verdict::NotReady, "cannot tell without the keymap (" +
                    keymap.problem + "): " + join(unknown, ", ") + context,
                    std::string(kDisplayRemedy) + "; or " + fix);
    }
    return item("server keys", Verdict::Ready, join(closed, "; ") + context);
}

ReadinessItem grabBreakItem(const DisplayFacts& display, const KeymapFacts& keymap) {
    if (const std::string why = desktopUnchecked(display); !why.empty()) {
        return item("grab breaking", Verdict::NotReady, "not checked: " + why,
                    display.wayland.empty() ? kDisplayRemedy : kSessionRemedy);
    }
    if (!keymap.read) {
        return item("grab breaking", Verdict::NotReady, "cannot tell: " + keymap.problem,
                    kDisplayRemedy);
    }
    if (!keymap.grabBreakKeys.empty()) {
        return item("grab breaking", Verdict::NotReady,
                    keysThat(keymap.grabBreakKeys, "ends every grab", "end every grab") + ", the input lock's "
                    "included (" + keymapOptions(keymap) + ")",
                    "remove grab:break_actions from the keymap options: " + std::string(kHardening) +
                    " and restart the X server; the desktop's keyboard settings may load it "
                    "again (setxkbmap -query shows what is in force)");
    }
    return item("grab breaking", Verdict::Ready, "no key ends grabs (" +
                plural(keymap.keyboards, "keyboard") + " read; " + keymapOptions(keymap) + ")");
}

// The kernel -------------------------------------------------------------------------------

std::string sysrqFunctions(long value) {
    if (value == 1) return "every function";
    static const char* const bits[] = {
        nullptr, "console log level", "keyboard control (SAK, unraw)", "debugging dumps",
        "sync", "remount read-only", "signals to every process", "reboot and power off",
        "nicing real-time tasks"};
    std::vector<std::string> allowed;
    for (int bit = 1; bit < 9; ++bit) {
        if (value & (1L << bit)) allowed.push_back(bits[bit]);
    }
    return allowed.empty() ? "no function" : join(allowed, ", ");
}

ReadinessItem sysrqItem(const SysrqFacts& sysrq) {
    const std::string configured =
        sysrq.configured ? format("%s sets kernel.sysrq = %ld at start-up", sysrq.configuredIn.c_str(),
                                  *sysrq.configured)
                         : std::string("no sysctl file sets kernel.sysrq");
    const std::string remedy = std::string(kHardening) + ": it writes kernel.sysrq = 0 to "
                               "/etc/sysctl.d and applies it";
    if (sysrq.alwaysEnabled) {
        return item("SysRq", Verdict::NotReady, "the kernel's command line has "
                    "sysrq_always_enabled: the SysRq keys work whatever kernel.sysrq says",
                    "remove sysrq_always_enabled from the kernel command line (GRUB_CMDLINE_LINUX "
                    "in /etc/default/grub, then update-grub) and restart");
    }
    if (!sysrq.present) {
        return item("SysRq", Verdict::Ready, "the kernel has no SysRq keys "
                    "(/proc/sys/kernel/sysrq does not exist)");
    }
    if (!sysrq.running) {
        return item("SysRq", Verdict::Warning, "cannot read the kernel's setting: " + sysrq.problem +
                    "; " + configured, "run the check as root to see the setting");
    }
    if (*sysrq.running != 0) {
        std::string finding = format("on: kernel.sysrq = %ld (%s); ", *sysrq.running,
                                     sysrqFunctions(*sysrq.running).c_str()) + configured;
        std::string fix = remedy;
        if (sysrq.configured && *sysrq.configured == 0) {
            fix = "apply the file now: sysctl --load " + sysrq.configuredIn + " (as root)";
        }
        return item("SysRq", Verdict::NotReady, finding, fix);
    }
    if (!sysrq.configured || *sysrq.configured != 0) {
        return item("SysRq", Verdict::Warning, "off now (kernel.sysrq = 0), but " + configured +
                    (sysrq.configured ? "" : ", so the kernel's default comes back at the next start"),
                    remedy);
    }
    return item("SysRq", Verdict::Ready, "off: kernel.sysrq = 0; " + configured);
}

}  // namespace

std::vector<ReadinessItem> desktopItems() {
    std::vector<ReadinessItem> items;
    const DisplayFacts display = probeDisplay();
    items.push_back(displayItem(display));
    // The keymaps first: the lock then opens a connection of its own.
    KeymapFacts keymap;
    if (desktopUnchecked(display).empty()) {
        keymap = probeKeymaps();
    } else {
        keymap.problem = display.wayland.empty() ? "no X display" : "a Wayland session";
    }
    items.push_back(lockItem(display));
    items.push_back(serverKeysItem(display, keymap, readXorgConfig()));
    items.push_back(sysrqItem(probeSysrq()));
    items.push_back(grabBreakItem(display, keymap));
    return items;
}

const Remedies& remedies() {
    static const Remedies linux{
        "find the program that holds the port (ss -ltnp 'sport = :18730') and end it: an "
        "examclient of an earlier exam still running?",
        "install and enable a time service that follows the exam room's time source (apt-get "
        "install chrony; a line 'server ADDRESS iburst' in /etc/chrony/chrony.conf), wait until it "
        "has synchronised, check again",
        "install the interface font: apt-get install fonts-wqy-zenhei"};
    return linux;
}

std::string readableFileRemedy(const std::string& path) {
    return "let the examinee's user read it (chmod a+r " + path + ")";
}

}  // namespace exam::readiness
