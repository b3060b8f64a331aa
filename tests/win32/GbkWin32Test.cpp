// GBK <-> UTF-8 through code page 936 as Windows has it (GbkWin32.cpp): the system's texts, the
// replacements of what does not convert, and the bytes where Windows' table differs from glibc's
// GBK, which the Linux build uses.
#include <doctest.h>

#include <string>

#include "core/Gbk.h"
#include "core/Text.h"

using exam::gbkToUtf8;
using exam::utf8ToGbk;

namespace {

struct Case {
    const char* name;
    std::string utf8;
    std::string gbk;
};

}  // namespace

TEST_CASE("texts convert both ways") {
    const Case cases[] = {
        {"年 (the unit of the start time)", "年", "\xC4\xEA"},
        {"月日", "月日", "\xD4\xC2\xC8\xD5"},
        {"时分秒", "时分秒", "\xCA\xB1\xB7\xD6\xC3\xEB"},
        {"the caption", "考试系统", "\xBF\xBC\xCA\xD4\xCF\xB5\xCD\xB3"},
        {"ascii", "idfg 127.0.0.1", "idfg 127.0.0.1"},
        {"full-width digit", "２", "\xA3\xB2"},
        {"ideographic space", "　", "\xA1\xA1"},
        {"a trail byte of 0x5C", "乗", "\x81\x5C"},
        {"middle dot", "·", "\xA1\xA4"},
        // Windows' code page 936 has the euro sign as the single byte 0x80; glibc's GBK too.
        {"euro sign", "€", "\x80"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CHECK(utf8ToGbk(c.utf8) == c.gbk);
        CHECK(gbkToUtf8(c.gbk) == c.utf8);
    }
}

TEST_CASE("UTF-8 that GBK cannot hold becomes one question mark per character") {
    const Case cases[] = {
        {"a character beyond the Basic Multilingual Plane", "a\xF0\x9F\x98\x80" "b", "a?b"},
        {"a stray continuation byte", "a\x80" "b", "a?b"},
        {"a sequence cut short", "a\xE5\xB9", "a?"},
        {"an overlong slash", "\xC0\xAF" "x", "?x"},
        {"an encoded surrogate", "\xED\xA0\x80" "x", "?x"},
        {"Hangul, outside GBK", "한", "?"},
        // Without WC_NO_BEST_FIT_CHARS Windows would write a look-alike ("a" for "ä").
        {"a letter with no best fit taken", "ä", "?"},
        {"a bullet, not the middle dot", "•", "?"},
        {"katakana middle dot", "・", "?"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CHECK(utf8ToGbk(c.utf8) == c.gbk);
    }
}

TEST_CASE("GBK that code page 936 cannot read becomes U+FFFD per byte") {
    const std::string replacement = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"a lead byte at the end", "ab" + replacement, "ab\xC4"},
        {"a lead byte before no trail byte", replacement + "\x7F" "a", "\x81\x7F" "a"},
        // 0xFF alone is U+F8F5, as Windows' table has it (Wine's strict conversion refuses it),
        // the same as on every platform.
        {"0xFF", "\xEF\xA3\xB5" "a", "\xFF" "a"},
        {"a fault inside a long text", std::string(100, 'x') + replacement + "\x7F" "年",
         std::string(100, 'x') + "\x81\x7F\xC4\xEA"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CHECK(gbkToUtf8(c.gbk) == c.utf8);
    }
}

// The user-defined areas of GBK (AAA1-AFFE, F8A1-FEFE, A140-A7A0) have no characters in
// glibc's GBK, which replaces them; Windows gives them the private use area, so they survive a
// round trip here. Every two-byte code Windows reads comes back as the same bytes.
TEST_CASE("every two-byte code that code page 936 reads comes back unchanged") {
    int pairs = 0;
    int failures = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            const std::string gbk{static_cast<char>(lead), static_cast<char>(trail)};
            const std::string utf8 = gbkToUtf8(gbk);
            if (utf8 == "\xEF\xBF\xBD\xEF\xBF\xBD" || utf8.starts_with("\xEF\xBF\xBD")) continue;
            ++pairs;
            if (utf8ToGbk(utf8) != gbk) ++failures;
        }
    }
    CHECK(pairs > 21000);
    CHECK(failures == 0);
    CHECK(gbkToUtf8("\xAA\xA1") == "\xEE\x80\x80");  // U+E000, the first user-defined code
}

TEST_CASE("Text keeps GBK inside and converts at the edges") {
    CHECK(exam::Text::fromUtf8("考试").bytes() == "\xBF\xBC\xCA\xD4");
    CHECK(exam::Text("\xBF\xBC\xCA\xD4").toUtf8() == "考试");
    CHECK(GBK("年").bytes() == "\xC4\xEA");
}
