// Error texts from FormatMessage. The log is read by technicians next to lines written in
// English, so the English text is asked for first; a Windows without it gives its own language.
// The code follows the text, since a search for "error 32" finds more than a translated sentence.
#include <windows.h>

#include "core/SystemError.h"
#include "core/Utf16.h"

namespace exam {
namespace {

std::wstring formatted(DWORD code, DWORD language) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer ? buffer : L"", buffer ? length : 0);
    if (buffer) LocalFree(buffer);
    return text;
}

}  // namespace

std::string systemErrorText(std::uint32_t code) {
    std::wstring text = formatted(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (text.empty()) text = formatted(code, 0);
    // Messages end with a full stop and a line break; a log line has neither.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.pop_back();
    }
    std::string out = text.empty() ? std::string("unknown error") : utf16ToUtf8(text);
    return out + " (error " + std::to_string(code) + ")";
}

}  // namespace exam
