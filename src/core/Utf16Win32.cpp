// UTF-8 <-> UTF-16 through Windows' own converters.
#include <windows.h>

#include "core/Utf16.h"

namespace exam {

std::wstring utf8ToUtf16(std::string_view utf8) {
    std::wstring out;
    if (utf8.empty()) return out;
    const int size = static_cast<int>(utf8.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (needed <= 0) return out;
    out.resize(static_cast<std::size_t>(needed));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), needed);
    return out;
}

std::string utf16ToUtf8(std::wstring_view utf16) {
    std::string out;
    if (utf16.empty()) return out;
    const int size = static_cast<int>(utf16.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return out;
    out.resize(static_cast<std::size_t>(needed));
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), needed, nullptr, nullptr);
    return out;
}

std::string environmentValue(const char* name) {
    const std::wstring wideName(name, name + std::char_traits<char>::length(name));
    wchar_t value[MAX_PATH * 4];
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4) return {};
    return utf16ToUtf8(std::wstring_view(value, length));
}

}  // namespace exam
