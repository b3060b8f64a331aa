// Number text: the countdown's arithmetic on label texts, independent of the process locale.
#include "TestSupport.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Process.h"
#include "clock/NumberText.h"

using exam::Text;
using namespace exam::test;

TEST_CASE("format") {

    struct Row {
        const char* name;
        double number;
        std::string expected;
    };
    const Row rows[] = {
        {"119", 119.0, std::string("119")},
        {"-1", -1.0, std::string("-1")},
        {"59", 59.0, std::string("59")},
        {"0", 0.0, std::string("0")},
        {"0.5", 0.5, std::string("0.5")},
        {"-0.5", -0.5, std::string("-0.5")},
        {"negative zero", -0.0, std::string("0")},
        {"1 - 1", (1.0 - 1.0), std::string("0")},
        {"-1 * 0", (-1.0 * 0.0), std::string("0")},
        {"thirteen digits", 1234567890123.0, std::string("1234567890123")},
        {"fourteen digits need an exponent", 12345678901234.0, std::string("1.234567890123e+13")},
        {"1e13", 1e13, std::string("1e+13")},
        {"one third", 1.0 / 3, std::string("0.3333333333333")},
        {"0.1", 0.1, std::string("0.1")},
        {"100", 100.0, std::string("100")},
        {"small", 0.000025, std::string("2.5e-05")},
        {"1.5", 1.5, std::string("1.5")},
        {"infinity", std::numeric_limits<double>::infinity(), std::string("inf")},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& number = row.number;
        const auto& expected = row.expected;
        REQUIRE((bytes(exam::formatNumber(number))) == expected);
    });
}

TEST_CASE("parse") {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        std::string text;
        double expected;
    };
    const Row rows[] = {
        {"120", std::string("120"), 120.0},
        {"leading space", std::string(" 120"), 120.0},
        {"trailing space", std::string("120 "), 120.0},
        {"full-width digits", gbk("１２０"), 120.0},
        {"ideographic space first", gbk("　１２０"), 120.0},
        {"full-width minus", gbk("－３"), -3.0},
        {"full-width point", gbk("１．５"), 1.5},
        {"abc", std::string("abc"), 0.0},
        {"empty", std::string(), 0.0},
        {"-1", std::string("-1"), -1.0},
        {"plus sign", std::string("+5"), 5.0},
        {"fraction", std::string("1.5"), 1.5},
        {"no integer part", std::string(".5"), 0.5},
        {"bare point at the end", std::string("5."), 5.0},
        {"point alone", std::string("."), 0.0},
        {"sign alone", std::string("-"), 0.0},
        {"sign and blank", std::string("- 1"), 0.0},
        {"exponent", std::string("1e3"), 1000.0},
        {"negative exponent and rest", std::string("1.5E-1x"), 0.15},
        {"e without digits", std::string("1e"), 1.0},
        {"e and sign without digits", std::string("2e+"), 2.0},
        {"white space of C", std::string("\t\n\v\f\r 7"), 7.0},
        {"digits then letters", std::string("12abc"), 12.0},
        {"leading zeros", std::string("00059"), 59.0},
        {"comma is not a decimal point", std::string("1,5"), 1.0},
        {"no hexadecimal", std::string("0x10"), 0.0},
        {"no infinity word", std::string("inf"), 0.0},
        {"no nan word", std::string("nan"), 0.0},
        {"overflow", std::string("1e999"), inf},
        {"negative overflow", std::string("-1e999"), -inf},
        {"long overflow", std::string("123456789") + std::string(400, '0'), inf},
        {"underflow", std::string("1e-999"), 0.0},
        {"long underflow", "0." + std::string(400, '0') + "1", 0.0},
        {"huge exponent", std::string("1e99999999999999999999"), inf},
        {"GBK before the digits", gbk("分59"), 0.0},
        {"lead byte at the end", std::string("42\xC4"), 42.0},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& text = row.text;
        const auto& expected = row.expected;
        REQUIRE((exam::parseNumber(Text(text))) == expected);
    });
}

TEST_CASE("whole numbers round trip") {
    for (double n = -100000; n <= 100000; n += 1) {
        const Text written = exam::formatNumber(n);
        REQUIRE(written.view().find('.') == std::string_view::npos);
        REQUIRE(exam::parseNumber(written) == n);
    }
    for (double n : {9999999999999.0, -9999999999999.0, 4294967296.0}) {
        REQUIRE((exam::parseNumber(exam::formatNumber(n))) == n);
    }
}

TEST_CASE("countdown arithmetic") {
    REQUIRE((bytes(exam::formatNumber(exam::parseNumber(Text("60")) - 1))) == "59");
    REQUIRE((bytes(exam::formatNumber(exam::parseNumber(Text("1")) - 1))) == "0");
    REQUIRE((bytes(exam::formatNumber(exam::parseNumber(Text("0")) - 1))) == "-1");
    REQUIRE((bytes(exam::formatNumber(exam::parseNumber(Text("120")) * 60))) == "7200");
}

// A German desktop writes 0,5 with the C library; the clock's texts must not change with it. The
// locale is built with glibc's localedef.
TEST_CASE("ignores the process locale" * doctest::skip(!kLinux)) {
    TemporaryFolder locales;
    const Run localedef = run("localedef", {"-i", "de_DE", "-f", "UTF-8", locales.file("de_DE.UTF-8")});
    if (!localedef.finished || localedef.crashed || localedef.exitCode != 0) {
        MESSAGE("skipped: cannot build a German locale here (localedef or its sources are missing)");
        return;
    }
    setVariable("LOCPATH", utf8(locales.path()));
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        MESSAGE("skipped: the German locale does not load");
        return;
    }
    char c[16];
    std::snprintf(c, sizeof c, "%.1f", 0.5);
    const std::string cText(c);
    const Text written = exam::formatNumber(0.5);
    const double read = exam::parseNumber(Text("0.5"));
    const double readComma = exam::parseNumber(Text("0,5"));
    std::setlocale(LC_NUMERIC, "C");
    unsetVariable("LOCPATH");
    REQUIRE(cText == "0,5");  // the locale really is in force
    REQUIRE(bytes(written) == "0.5");
    REQUIRE(read == 0.5);
    REQUIRE(readComma == 0.0);
}

