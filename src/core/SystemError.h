// The system's wording of an error code, for log lines: errno values on POSIX, the codes of
// GetLastError and WSAGetLastError on Windows.
#pragma once

#include <cstdint>
#include <string>

namespace exam {

std::string systemErrorText(std::uint32_t code);

}  // namespace exam
