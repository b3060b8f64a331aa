// The code page conversion between GBK and UTF-8, the one place where the system changes an
// encoding. Both directions are total: what cannot be converted is replaced, never dropped
// silently and never reported as an error.
//
// GBK here is code page 936 as Windows has it, on every platform: 0x80 is the euro sign and
// 0xFF the private-use character U+F8F5 (and back), so that a text, and a file name that holds
// such a byte, means the same on every platform and survives a trip through the file system.
// Each platform implements the pair once (GbkPosix.cpp on iconv; Windows: code page 936).
#pragma once

#include <string>
#include <string_view>

namespace exam {

// UTF-8 to GBK. A character outside GBK, or an invalid UTF-8 sequence, becomes "?".
std::string utf8ToGbk(std::string_view utf8);

// GBK to UTF-8. An invalid or truncated GBK sequence becomes U+FFFD (one per bad byte).
std::string gbkToUtf8(std::string_view gbk);

}  // namespace exam
