// format: printf into a std::string, for texts that go to the console or into a report (the log
// has its own, logf).
#pragma once

#include <string>

namespace exam {

[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...);

}  // namespace exam
