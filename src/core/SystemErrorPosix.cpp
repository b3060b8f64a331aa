// Error texts from the C library.
#include <cstring>

#include "core/SystemError.h"

namespace exam {

std::string systemErrorText(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

}  // namespace exam
