// ReadinessItems: what the readiness check's portable half (ReadinessCheck.cpp) shares with the
// items of each platform's desktop (ReadinessDesktopX11.cpp, ReadinessDesktopWin32.cpp): the
// desktop's items themselves, the platform's advice for what the portable items find, and the
// helpers that word an item.
#pragma once

#include <string>
#include <vector>

#include "core/Format.h"
#include "ui/ReadinessCheck.h"

namespace exam::readiness {

// The items of the examinee's desktop, first in the report: whether the windows can be seen,
// whether the input lock can be taken and let go now, and the keys that the lock does not stop.
std::vector<ReadinessItem> desktopItems();

// What the technician does on this platform about what the portable items find.
struct Remedies {
    const char* portHolder;     // a port that cannot be listened on
    const char* timeService;    // a clock that no time service keeps, or one that is off
    const char* interfaceFont;  // the windows' font is missing
};
const Remedies& remedies();
// config.ini (at `path`) exists but the examinee's user cannot read it.
std::string readableFileRemedy(const std::string& path);

// An item; the remedy is dropped for a ready one.
ReadinessItem item(const char* name, Verdict verdict, std::string finding, std::string remedy = {});
using exam::format;
std::string join(const std::vector<std::string>& parts, const char* separator);
// "F1, F2, ..., F12 (12 keys)" for a long list.
std::string keyList(const std::vector<std::string>& keys);
// "key BackSpace ends ...", "keys F1, F2, ..., F12 (12 keys) switch ...".
std::string keysThat(const std::vector<std::string>& keys, const char* one, const char* many);
// "1 keyboard", "2 keyboards" (`words` where the plural is not the word with an s).
std::string plural(int count, const char* word, const char* words = nullptr);

}  // namespace exam::readiness
