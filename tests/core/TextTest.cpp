// The text value and the GBK conversion at its edges.
#include "TestSupport.h"
#include "core/Text.h"

using exam::Text;
using exam::test::eachRow;
using exam::test::hex;

TEST_CASE("literals are GBK bytes") {
    struct Row {
        const char* name;
        std::string converted;
        std::string expected;
    };
    const Row rows[] = {
        {"年", GBK("年").bytes(), "\xC4\xEA"},
        {"月日", GBK("月日").bytes(), "\xD4\xC2\xC8\xD5"},
        {"时分秒", GBK("时分秒").bytes(), "\xCA\xB1\xB7\xD6\xC3\xEB"},
        {"ascii", GBK("idfg").bytes(), "idfg"},
        {"full-width two", GBK("２").bytes(), "\xA3\xB2"},
        {"ideographic space", GBK("　").bytes(), "\xA1\xA1"},
    };
    eachRow(rows, [](const Row& row) { REQUIRE(hex(row.converted) == hex(row.expected)); });
}

TEST_CASE("a text stops at the first zero byte") {
    REQUIRE(Text(std::string_view("A\0B", 3)).bytes() == std::string("A"));
    REQUIRE(Text(std::string_view("\0B", 2)).empty());
    REQUIRE(Text::fromUtf8(std::string_view("x\0y", 3)).bytes() == std::string("x"));
}

TEST_CASE("round trips through UTF-8") {
    const std::string utf8 = "考试系统 exam 2024年6月1日";
    REQUIRE(Text::fromUtf8(utf8).toUtf8() == utf8);
}

TEST_CASE("unconvertible characters become question marks") {
    // An emoji has no GBK form; a lone continuation byte is invalid UTF-8.
    REQUIRE(Text::fromUtf8("a\xF0\x9F\x98\x80" "b").bytes() == std::string("a?b"));
    REQUIRE(Text::fromUtf8("a\x80" "b").bytes() == std::string("a?b"));
}

TEST_CASE("invalid GBK becomes replacement characters") {
    // A lead byte at the end of the text has no trail byte.
    REQUIRE(Text(std::string_view("ab\xC4")).toUtf8() == std::string("ab\xEF\xBF\xBD"));
    // A lead byte followed by a byte that cannot end a character.
    REQUIRE(Text(std::string_view("\x81\x20" "a")).toUtf8() == std::string("\xEF\xBF\xBD a"));
}

// The single bytes where code page 936 as Windows has it and the GBK tables of other systems
// disagree, read the same on every platform: as code page 936 does.
TEST_CASE("single bytes read as code page 936") {
    struct Row {
        const char* name;
        std::string gbk;
        std::string utf8;
    };
    const Row rows[] = {
        {"0x80 is the euro sign", "\x80", "\xE2\x82\xAC"},
        {"0x80 among other characters", "a\x80\xC4\xEA", "a\xE2\x82\xAC年"},
        {"0xFF is the private-use character U+F8F5", "\xFF", "\xEF\xA3\xB5"},
        {"0xFF among other characters", "\xFF" "a", "\xEF\xA3\xB5" "a"},
        {"0xFF after a character", "\xC4\xEA\xFF", "年\xEF\xA3\xB5"},
    };
    eachRow(rows, [](const Row& row) {
        REQUIRE(hex(Text(row.gbk).toUtf8()) == hex(row.utf8));
        // And back: a name holding such a byte survives a trip through the file system.
        REQUIRE(hex(Text::fromUtf8(row.utf8).bytes()) == hex(row.gbk));
    });
}

TEST_CASE("one empty text") {
    REQUIRE(Text() == Text(""));
    REQUIRE(Text(static_cast<const char*>(nullptr)) == Text());
    REQUIRE(Text().c_str() == std::string(""));
    REQUIRE(Text::fromUtf8("").size() == std::size_t(0));
}
