// Ending the client from outside on Windows. A program of the graphical subsystem gets no
// console signals; what ends it from outside is the end of the session, which the window
// backend's top-level windows hear (WM_ENDSESSION: logged, the log closed), or taskkill, whose
// polite form asks each window to close (the close request of the window layer, as the close
// box) and whose forced form ends the process where it stands. Nothing is set up here.
#include "ui/StartUp.h"

namespace exam {

void endOnSignals() {}

}  // namespace exam
