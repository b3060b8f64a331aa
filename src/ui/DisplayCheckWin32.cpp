// Whether the windows can be seen on Windows: a process started as a service (or by a task
// scheduled to run whether the user is logged on or not) lives in a window station that has no
// display, where its windows exist but nobody can see them or the input lock hold anything.
#include <windows.h>

#include "ui/DisplayCheck.h"

namespace exam {

std::string displayProblem() {
    USEROBJECTFLAGS flags{};
    HWINSTA station = ::GetProcessWindowStation();
    if (station && ::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
        !(flags.dwFlags & WSF_VISIBLE)) {
        return "the process runs in a window station without a display (a service's session); "
               "start examclient in the examinee's own desktop session";
    }
    return {};
}

}  // namespace exam
