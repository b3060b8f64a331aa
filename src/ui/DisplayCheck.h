// DisplayCheck: whether the desktop that the windows appear on can be reached, asked before the
// window layer starts, which would otherwise end the process with an abort and a message about
// reinstalling the program. The client then stops with one clear line instead.
//
// One implementation file per desktop system; start-up only, UI thread.
#pragma once

#include <string>

namespace exam {

// Empty when the desktop can be reached (or when the windows go to a platform that needs none,
// such as the tests' offscreen one); otherwise why not, as one line for the technician.
std::string displayProblem();

}  // namespace exam
