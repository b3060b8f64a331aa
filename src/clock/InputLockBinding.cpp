// The fatal stop of an input lock whose platform library cannot be bound, the same on every
// platform: the library and the function named in the system's own words.
#include "clock/InputLock.h"
#include "core/FatalError.h"
#include "core/Text.h"

namespace exam::detail {

void raiseBindingFailure(const char* library, const char* function) {
    raiseFatalError(0, GBK("无法找到指定DLL库文件“") + Text(library) + GBK("”中的输出命令“") +
                           Text(function) + GBK("”"));
}

}  // namespace exam::detail
