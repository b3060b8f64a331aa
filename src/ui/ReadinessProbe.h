// ReadinessProbe: what the readiness check (ReadinessCheck.h) learns from the platform, as plain
// facts. The verdicts are drawn from these facts by the portable half; each function here only
// asks the system and says what it found, or why it could not find out.
//
// Nothing here changes anything on the computer: files and the registry are only read, the
// display is only asked, and the one packet that leaves is a time query to a server that the
// computer's own time service is configured to use. Nothing needs root: what cannot be read is
// reported as such.
//
// One implementation file per platform part: ReadinessX11.cpp (the display and its keymaps),
// XorgConfigX11.cpp (the X server's configuration files), ReadinessPosix.cpp (the kernel's SysRq
// setting, free space, files), TimeSyncPosix.cpp (the clock's synchronisation), ReadinessQt.cpp
// (fonts); on Windows ReadinessWin32.cpp (Windows Time, free space, fonts). The time query itself
// is TimeServerQuery.cpp, for every platform. Start-up only, UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace exam::readiness {

// For tests only: the configuration files (the X server's, sysctl's, the time services') and
// /proc/sys/kernel/sysrq and /proc/cmdline are read under this folder instead of under "/", so
// that a test can show the check what a hardened or a careless computer would hold.
inline constexpr const char* CheckRootVariable = "EXAMCLIENT_CHECK_ROOT";

// The folder that stands for "/" (empty for "/" itself), and a path of the system under it.
std::string checkRoot();
std::string underRoot(const std::string& path);

// The display -------------------------------------------------------------------------------

struct DisplayFacts {
    std::string display;  // $DISPLAY, empty when not set
    std::string wayland;  // what makes this a Wayland session; empty when it is not one
    bool reachable = false;
    std::string problem;  // why the display could not be opened
    std::string server;   // the X server's vendor and release, when reachable
    std::string lockLibraryProblem;  // a library the input lock binds that cannot be loaded
};
DisplayFacts probeDisplay();

// The keymaps of the display's keyboards: which keys carry server actions that no grab stops.
struct KeymapFacts {
    bool read = false;
    std::string problem;           // why the keymaps could not be read
    bool rulesNamesFound = false;  // the root window carries _XKB_RULES_NAMES
    std::string options;           // the XKB options named there ("" when none)
    int keyboards = 0;             // keyboards whose keymap was read
    // Keys (named by their first-level keysym, e.g. "F1") whose action switches to another
    // virtual terminal, ends the X server, or breaks every grab.
    std::vector<std::string> terminalKeys;
    std::vector<std::string> terminateKeys;
    std::vector<std::string> grabBreakKeys;
};
KeymapFacts probeKeymaps();

// The X server's configuration (xorg.conf and the xorg.conf.d folders), read in the X server's
// order: a later setting of the same option wins.
struct XorgFlag {
    bool on = false;
    std::string file;  // where it was set
};
struct XorgConfigFacts {
    std::vector<std::string> files;  // every file read, as the system's path
    std::vector<std::string> unreadable;  // "path: reason"
    std::optional<XorgFlag> dontVTSwitch;
    std::optional<XorgFlag> dontZap;
    // The XKB options that the last InputClass section for keyboards gives, and its file.
    std::optional<std::string> keyboardXkbOptions;
    std::string keyboardXkbOptionsFile;
};
XorgConfigFacts readXorgConfig();

// The kernel -------------------------------------------------------------------------------

struct SysrqFacts {
    bool present = false;  // /proc/sys/kernel/sysrq exists (a kernel built without SysRq has none)
    std::optional<long> running;  // its value, when it could be read
    std::string problem;          // why it could not be read
    bool alwaysEnabled = false;   // sysrq_always_enabled on the kernel's command line
    std::optional<long> configured;  // kernel.sysrq as the sysctl files set it at start-up
    std::string configuredIn;        // the file of that setting
};
SysrqFacts probeSysrq();

// The clock --------------------------------------------------------------------------------

struct TimeServer {
    std::string host;
    int port = 123;
    std::string source;  // the configuration file that names it
};

struct ClockFacts {
    // The system's word on whether a time service keeps the clock: the kernel's on Linux, the
    // Windows Time service's state and settings on Windows.
    bool kernelKnown = false;
    bool synchronised = false;    // a time service keeps the clock
    long maxErrorMicroseconds = 0;  // the kernel's bound of its error (Linux)
    std::string status;  // that word as a phrase of the report, e.g. "synchronised (...)"
    std::string servicesLookedFor;  // the time services whose configuration was looked for
    std::vector<std::string> services;  // time services found configured, with their files
    std::vector<TimeServer> servers;    // the servers they name, in the order found
    std::string note;  // e.g. a service installed without a server of its own
    // The offset of this clock against the first server that answered (positive: this clock is
    // behind), or why none did.
    std::optional<double> offsetSeconds;
    std::string offsetServer;
    std::string queryProblem;
};
ClockFacts probeClock();
// Asks the servers of `facts` (at most three), one SNTP query each, until one answers: sets the
// offset and its server, or why none answered (TimeServerQuery.cpp, for every platform).
void measureOffset(ClockFacts& facts);

// Files, folders, fonts ----------------------------------------------------------------------

struct FolderSpace {
    std::string folder;       // as asked
    std::string measuredAt;   // the folder measured: the nearest existing one
    bool known = false;
    std::uint64_t freeBytes = 0;  // what an ordinary user may still write
    bool writable = false;    // a file can be created there (or the folder made)
    std::string problem;
};
FolderSpace probeFolderSpace(const std::string& folder);

// The current folder: where the client keeps the paper and the answers when the schedule gives
// a folder that is not absolute.
std::string currentFolder();

std::string hostName();

struct FontFacts {
    std::string interfaceFamily;  // the font the windows name ("WenQuanYi Zen Hei", "SimSun")
    bool interfaceFont = false;   // it is installed
    std::vector<std::string> chineseFamilies;  // font families that write Simplified Chinese
};
FontFacts probeFonts();

// Helpers shared by the platform files ------------------------------------------------------

// The contents of a file under the check root; nothing (and why in `problem`) when it cannot be
// read. A missing file leaves `problem` empty.
std::optional<std::string> readRootFile(const std::string& path, std::string* problem = nullptr);
// The files of a folder under the check root whose names end with `suffix`, sorted by name, as
// the system's paths (without the root).
std::vector<std::string> rootFilesIn(const std::string& folder, const std::string& suffix);

}  // namespace exam::readiness
