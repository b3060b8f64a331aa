// UTF-8 and GBK <-> UTF-16, for the Windows platform files: Windows' W functions take UTF-16,
// while the system's own file-system paths, log lines and command lines are UTF-8, and its
// texts GBK. Implemented in Utf16Win32.cpp and GbkWin32.cpp; no other platform needs them.
#pragma once

#include <string>
#include <string_view>

namespace exam {

// Invalid UTF-8 becomes U+FFFD (as Windows' decoder makes it).
std::wstring utf8ToUtf16(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::wstring_view utf16);
// GBK as Windows' code page 936 reads it, with the replacements of gbkToUtf8 (core/Gbk.h).
std::wstring gbkToUtf16(std::string_view gbk);
// UTF-16 (a control's text) to GBK: what code page 936 cannot hold, and a lone surrogate,
// becomes "?", as utf8ToGbk does.
std::string utf16ToGbk(std::wstring_view utf16);

// The environment variable `name` (ASCII) as UTF-8; empty when it is not set (or longer than a
// path may be).
std::string environmentValue(const char* name);

}  // namespace exam
