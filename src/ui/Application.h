// Application: the platform's part of the client's entry, what main calls once it has read its
// options and opened the log. Each platform implements it once (ApplicationQt.cpp: a
// QApplication, the event loop on Qt's, the window backend on Qt Widgets): it makes the
// platform's application, event loop and window backend, installs them, and runs what was asked.
#pragma once

#include <string>

namespace exam {

// The exam client: startUp, ended between two handlers by the platform's end requests. Returns
// the exit status.
int runClient(int argc, char** argv);

// Opens each of the four windows alone (not modally) and writes `<name>.png` (the window) and
// `<name>-screen.png` (the whole screen) into `folder`. Returns 0 when all eight were written.
int runScreenshots(int argc, char** argv, const std::string& folder);

// examclient --check: the readiness check with the platform's own view of the fonts. Returns its
// exit status.
int runCheck();

}  // namespace exam
