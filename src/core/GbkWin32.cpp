// GBK <-> UTF-8 through Windows' own code page 936 (MultiByteToWideChar, WideCharToMultiByte),
// named explicitly rather than as the ANSI code page (CP_ACP): the texts are GBK whatever
// language the computer is set to.
//
// Code page 936 as Windows has it is GBK with a few single bytes of its own: 0x80 is the euro
// sign (U+20AC), and the conversion takes whatever else Windows' table holds. A text therefore
// means on Windows what the ANSI functions of a Chinese Windows make of it. What the table does
// not hold is replaced as on the other platforms: a byte that starts no character (or a lead
// byte without its trail) becomes U+FFFD, one per byte; a character that code page 936 cannot
// write becomes "?", one per character, never a look-alike ("best fit").
#include <windows.h>

#include "core/Gbk.h"
#include "core/GbkChar.h"
#include "core/Utf16.h"

namespace exam {
namespace {

constexpr UINT kGbk = 936;
constexpr wchar_t kReplacement = 0xFFFD;
constexpr wchar_t kLoneFF = 0xF8F5;

// The UTF-16 of a run of GBK bytes, or nothing when Windows refuses one of them.
bool widenStrict(std::string_view gbk, std::wstring& out) {
    if (gbk.empty()) return true;
    const int size = static_cast<int>(gbk.size());
    const int needed = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, gbk.data(), size, nullptr, 0);
    if (needed <= 0) return false;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(needed));
    MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, gbk.data(), size, out.data() + at, needed);
    return true;
}

// A run that Windows refused as a whole, one character at a time: a pair that is refused
// becomes U+FFFD for its first byte, and the scan goes on at its second.
void widenByCharacter(std::string_view gbk, std::wstring& out) {
    std::size_t i = 0;
    while (i < gbk.size()) {
        const bool pair = isGbkLeadByte(static_cast<unsigned char>(gbk[i])) && i + 1 < gbk.size();
        if (!pair && static_cast<unsigned char>(gbk[i]) == 0xFF) {
            // Windows' table reads 0xFF as U+F8F5; Wine's lacks it, and the byte means the same
            // on every platform.
            out += kLoneFF;
            i += 1;
        } else if (pair && widenStrict(gbk.substr(i, 2), out)) {
            i += 2;
        } else if (!pair && widenStrict(gbk.substr(i, 1), out)) {
            i += 1;
        } else {
            out += kReplacement;
            i += 1;
        }
    }
}

}  // namespace

std::wstring gbkToUtf16(std::string_view gbk) {
    std::wstring wide;
    wide.reserve(gbk.size());
    if (widenStrict(gbk, wide)) return wide;
    // Only a text with a fault gets here: it is converted in runs between the bytes that cannot
    // be right (a lead byte at the end, or before a byte that is no trail byte), so that one
    // fault in a long text costs one more call per run, not one per character.
    wide.clear();
    std::size_t start = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        const std::string_view run = gbk.substr(start, end - start);
        if (!widenStrict(run, wide)) widenByCharacter(run, wide);
    };
    while (i < gbk.size()) {
        const auto c = static_cast<unsigned char>(gbk[i]);
        if (!isGbkLeadByte(c)) {
            ++i;
            continue;
        }
        const bool trail = i + 1 < gbk.size() && static_cast<unsigned char>(gbk[i + 1]) >= 0x40 &&
                           static_cast<unsigned char>(gbk[i + 1]) != 0x7F &&
                           static_cast<unsigned char>(gbk[i + 1]) != 0xFF;
        if (trail) {
            i += 2;
            continue;
        }
        flush(i);
        wide += kReplacement;
        start = i = i + 1;
    }
    flush(gbk.size());
    return wide;
}

namespace {

// UTF-8 decoded by hand, because Windows' decoder replaces a broken sequence by U+FFFD, one per
// byte, while the system wants one "?" for the whole of it. Characters beyond the Basic
// Multilingual Plane are outside code page 936 anyway and become "?" here too.
std::wstring utf8ToWideForGbk(std::string_view utf8) {
    std::wstring wide;
    wide.reserve(utf8.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(utf8[at]); };
    auto continuation = [&](std::size_t at) {
        return at < utf8.size() && (byte(at) & 0xC0) == 0x80;
    };
    while (i < utf8.size()) {
        const unsigned char c = byte(i);
        char32_t code = 0;
        std::size_t length = 0;
        if (c < 0x80) {
            code = c;
            length = 1;
        } else if (c >= 0xC2 && c <= 0xDF && continuation(i + 1)) {
            code = (c & 0x1F) << 6 | (byte(i + 1) & 0x3F);
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
            code = (c & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
            length = 3;
            if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) length = 0;  // overlong, surrogate
        } else if (c >= 0xF0 && c <= 0xF4 && continuation(i + 1) && continuation(i + 2) &&
                   continuation(i + 3)) {
            code = (c & 0x07) << 18 | (byte(i + 1) & 0x3F) << 12 | (byte(i + 2) & 0x3F) << 6 |
                   (byte(i + 3) & 0x3F);
            length = 4;
            if (code < 0x10000 || code > 0x10FFFF) length = 0;
        }
        if (length == 0) {
            // One "?" for the broken sequence: its first byte and the continuation bytes after it.
            wide += L'?';
            ++i;
            while (continuation(i)) ++i;
            continue;
        }
        wide += code > 0xFFFF ? L'?' : static_cast<wchar_t>(code);
        i += length;
    }
    return wide;
}

}  // namespace

namespace {

void narrow(std::wstring_view wide, std::string& out) {
    if (wide.empty()) return;
    const int size = static_cast<int>(wide.size());
    const int needed = WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0,
                                           "?", nullptr);
    if (needed <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(needed));
    WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide.data(), size, out.data() + at, needed, "?",
                        nullptr);
}

}  // namespace

std::string utf16ToGbk(std::wstring_view wide) {
    std::string out;
    // U+F8F5 is written as the byte 0xFF by hand, as it is read (see widenByCharacter).
    std::wstring_view rest = wide;
    for (std::size_t at = rest.find(kLoneFF); at != std::wstring_view::npos; at = rest.find(kLoneFF)) {
        narrow(rest.substr(0, at), out);
        out += '\xFF';
        rest.remove_prefix(at + 1);
    }
    narrow(rest, out);
    return out;
}

std::string utf8ToGbk(std::string_view utf8) { return utf16ToGbk(utf8ToWideForGbk(utf8)); }

std::string gbkToUtf8(std::string_view gbk) { return utf16ToUtf8(gbkToUtf16(gbk)); }

}  // namespace exam
