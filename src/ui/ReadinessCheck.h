// ReadinessCheck: `examclient --check`, the technician's answer to "is this computer ready for an
// exam?", asked on the examinee's computer in the examinee's desktop session before the exam.
// One line per item, each with a verdict:
//   ready      nothing to do;
//   warning    the exam can run, but something is weaker than it should be;
//   NOT READY  the exam would fail here, or the input lock has a known way around it.
// After the lines, a result line and, for every item that is not ready, what to do.
//
// The items: those of the examinee's desktop (on Linux the display, the input lock taken and let
// go, the server keys (virtual terminals, the X server's end), the kernel's SysRq keys and XKB's
// grab-breaking keys; on Windows the desktop, BlockInput taken and let go, and the options of the
// Ctrl+Alt+Del screen), then on every platform config.ini, the login service, the invigilator
// list, the ports 18730 and 18731, the clock's synchronisation, free disk space, and a Chinese
// font.
//
// The check changes nothing on the computer: it reads, connects to the login service and sends
// nothing, binds the two ports and lets them go, takes the input lock for a moment (on Linux
// without root; on Windows BlockInput needs the elevated process the client runs as), and asks
// the time server that the computer's time service names. What it cannot read it reports. It
// writes no log file; log lines of the parts it uses are not shown.
//
// UI thread, once, before any window exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exam {

enum class Verdict { Ready, Warning, NotReady };

struct ReadinessItem {
    std::string name;     // "display", "input lock", ...
    Verdict verdict = Verdict::Ready;
    std::string finding;  // what the check found, one line
    std::string remedy;   // what to do about it; empty when ready
};

// Exit statuses of the check: 0 when every item is ready.
inline constexpr int kCheckNotReady = 4;   // at least one item is NOT READY
inline constexpr int kCheckWarnings = 5;   // no item is NOT READY, at least one is a warning

// Free space of the working folder and of the log folder: NOT READY below the first figure,
// a warning below the second. The paper, its unpacked folder and the answer archive live in the
// working folder; papers of a few hundred MB are usual.
inline constexpr std::uint64_t kDiskNotReadyBytes = std::uint64_t(512) << 20;
inline constexpr std::uint64_t kDiskWarningBytes = std::uint64_t(2) << 30;
// The clock's offset against its time server: ready up to the first figure, a warning up to the
// second, NOT READY beyond.
inline constexpr double kClockReadySeconds = 0.1;
inline constexpr double kClockWarningSeconds = 1.0;

namespace readiness {
struct FontFacts;
}
// The platform's view of the fonts (readiness::probeFonts of its window implementation), given
// by the platform's entry: the check itself calls nothing of the window implementation.
using FontProbe = readiness::FontFacts (*)();

// Asks every item now, in the order of the report.
std::vector<ReadinessItem> checkReadiness(FontProbe probeFonts);

// The report: a heading, one line per item, the result line, what to do.
std::string readinessReport(const std::vector<ReadinessItem>& items);

// 0, kCheckNotReady or kCheckWarnings.
int readinessStatus(const std::vector<ReadinessItem>& items);

// The whole of `examclient --check`: checks, writes the report to standard output and returns
// the exit status.
int runReadinessCheck(FontProbe probeFonts);

}  // namespace exam
