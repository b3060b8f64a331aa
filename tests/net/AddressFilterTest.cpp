// AddressFilter: one table of allow lists that are read (with what they let in and keep out),
// one of lists that are refused (with the reason given), and the lists at the length where the
// configuration reader cuts values.
#include "TestSupport.h"

#include <charconv>
#include <string>

#include "core/ConfigFile.h"
#include "net/AddressFilter.h"

using exam::AddressFilter;
using namespace exam::test;

namespace {

std::uint32_t ipv4(const std::string& dotted) {
    std::uint32_t value = 0;
    const char* at = dotted.data();
    const char* const end = at + dotted.size();
    for (int part = 0; part < 4; ++part) {
        unsigned byte = 0;
        const auto [next, error] = std::from_chars(at, end, byte);
        const bool separated = part < 3 ? next != end && *next == '.' : next == end;
        if (error != std::errc() || byte > 255 || !separated) FAIL("bad test address " << dotted);
        value = value << 8 | byte;
        at = next + 1;
    }
    return value;
}

}  // namespace

TEST_CASE("accepted") {
    const std::vector<std::string> none;
    struct Row {
        const char* name;
        std::string text;
        std::string described;
        std::vector<std::string> allowed;
        std::vector<std::string> refused;
    };
    const Row rows[] = {
        {"empty: everyone", std::string(), std::string("everyone"), std::vector<std::string>{"127.0.0.1", "0.0.0.0", "255.255.255.255"}, none},
        {"blanks only: everyone", std::string(" \t "), std::string("everyone"), std::vector<std::string>{"10.1.2.3"}, none},
        {"one address", std::string("192.168.1.5"), std::string("192.168.1.5"), std::vector<std::string>{"192.168.1.5"}, std::vector<std::string>{"192.168.1.4", "192.168.1.6", "127.0.0.1"}},
        {"loopback is not special", std::string("127.0.0.2"), std::string("127.0.0.2"), std::vector<std::string>{"127.0.0.2"}, std::vector<std::string>{"127.0.0.1", "127.0.0.3"}},
        {"a /32 is one address", std::string("127.0.0.2/32"), std::string("127.0.0.2"), std::vector<std::string>{"127.0.0.2"}, std::vector<std::string>{"127.0.0.3"}},
        {"a /24", std::string("10.0.8.0/24"), std::string("10.0.8.0/24"), std::vector<std::string>{"10.0.8.0", "10.0.8.1", "10.0.8.255"}, std::vector<std::string>{"10.0.7.255", "10.0.9.0"}},
        {"a /31", std::string("127.0.0.2/31"), std::string("127.0.0.2/31"), std::vector<std::string>{"127.0.0.2", "127.0.0.3"}, std::vector<std::string>{"127.0.0.1", "127.0.0.4"}},
        {"a /1", std::string("128.0.0.0/1"), std::string("128.0.0.0/1"), std::vector<std::string>{"128.0.0.0", "255.255.255.255"}, std::vector<std::string>{"127.255.255.255", "0.0.0.0"}},
        {"/0: every address, written out", std::string("0.0.0.0/0"), std::string("0.0.0.0/0"), std::vector<std::string>{"0.0.0.0", "203.0.113.9"}, none},
        {"comma and blank, as in the README", std::string("192.168.1.5, 10.0.8.0/24"), std::string("192.168.1.5, 10.0.8.0/24"), std::vector<std::string>{"192.168.1.5", "10.0.8.77"}, std::vector<std::string>{"192.168.1.6", "10.0.9.1"}},
        {"blanks only between", std::string("1.2.3.4 5.6.7.8\t9.10.11.12"), std::string("1.2.3.4, 5.6.7.8, 9.10.11.12"), std::vector<std::string>{"1.2.3.4", "5.6.7.8", "9.10.11.12"}, std::vector<std::string>{"1.2.3.5"}},
        {"runs of separators and surrounding ones", std::string(" ,, 1.2.3.4 ,,\t, 5.6.7.8 , "), std::string("1.2.3.4, 5.6.7.8"), std::vector<std::string>{"1.2.3.4", "5.6.7.8"}, std::vector<std::string>{"1.2.3.3"}},
        {"zeros and extremes", std::string("0.0.0.0,255.255.255.255"), std::string("0.0.0.0, 255.255.255.255"), std::vector<std::string>{"0.0.0.0", "255.255.255.255"}, std::vector<std::string>{"0.0.0.1", "255.255.255.254"}},
        {"the same address twice", std::string("1.2.3.4,1.2.3.4"), std::string("1.2.3.4, 1.2.3.4"), std::vector<std::string>{"1.2.3.4"}, std::vector<std::string>{"4.3.2.1"}},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& text = row.text;
        const auto& described = row.described;
        const auto& allowed = row.allowed;
        const auto& refused = row.refused;
        const AddressFilter filter = AddressFilter::parse(text);
        REQUIRE(filter.kind() != AddressFilter::Kind::NoOne);
        REQUIRE(filter.reason() == std::string());
        REQUIRE(((filter.describe())) == described);
        for (const std::string& a : allowed) {
            INFO(a);
            REQUIRE(filter.allows(ipv4(a)));
        }
        for (const std::string& a : refused) {
            INFO(a);
            REQUIRE(!filter.allows(ipv4(a)));
        }
    });
}

TEST_CASE("rejected") {
    const std::string notAnAddress = "is not an IPv4 address a.b.c.d or a range a.b.c.d/n";
    struct Row {
        const char* name;
        std::string text;
        std::string reason;
    };
    const Row rows[] = {
        {"three parts", std::string("192.168.1"), std::string("\"192.168.1\" " + notAnAddress)},
        {"five parts", std::string("1.2.3.4.5"), std::string("\"1.2.3.4.5\" " + notAnAddress)},
        {"part above 255", std::string("192.168.1.256"), std::string("\"192.168.1.256\"")},
        {"four-digit part", std::string("1.2.3.0255"), std::string("without leading zeros")},
        {"leading zero", std::string("10.0.08.1"), std::string("without leading zeros")},
        {"empty part", std::string("10..0.1"), std::string("\"10..0.1\"")},
        {"trailing dot", std::string("10.0.0.1."), std::string("\"10.0.0.1.\" " + notAnAddress)},
        {"sign", std::string("+10.0.0.1"), std::string("\"+10.0.0.1\"")},
        {"hex part", std::string("0x7f.0.0.1"), std::string("\"0x7f.0.0.1\"")},
        {"host name", std::string("invigilator.local"), std::string("\"invigilator.local\"")},
        {"localhost", std::string("localhost"), std::string("\"localhost\"")},
        {"IPv6", std::string("::1"), std::string("\"::1\"")},
        {"IPv6 mapped", std::string("::ffff:10.0.0.1"), std::string("\"::ffff:10.0.0.1\"")},
        {"wildcard", std::string("*"), std::string("\"*\" " + notAnAddress)},
        {"wildcard part", std::string("10.0.8.*"), std::string("\"10.0.8.*\"")},
        {"dash range", std::string("10.0.8.1-10.0.8.9"), std::string("\"10.0.8.1-10.0.8.9\"")},
        {"trailing junk", std::string("10.0.0.1x"), std::string("\"10.0.0.1x\" " + notAnAddress)},
        {"comment after the list", std::string("10.0.0.1 ; room 3"), std::string("\";\"")},
        {"one bad entry spoils the list", std::string("10.0.0.1, 10.0.0.300, 10.0.0.2"), std::string("\"10.0.0.300\"")},
        {"prefix above 32", std::string("10.0.0.0/33"), std::string("\"10.0.0.0/33\" has no prefix length 0-32")},
        {"empty prefix", std::string("10.0.0.0/"), std::string("has no prefix length")},
        {"prefix with leading zero", std::string("10.0.0.0/08"), std::string("has no prefix length")},
        {"netmask instead of prefix", std::string("10.0.0.0/255.255.255.0"), std::string("\"10.0.0.0/255.255.255.0\"")},
        {"blank before the prefix", std::string("10.0.8.0 /24"), std::string("\"/24\"")},
        {"host bits set", std::string("10.0.8.5/24"), std::string("\"10.0.8.5/24\" sets bits after its prefix (the range "
                                                 "would be 10.0.8.0/24)")},
        {"host bits set in a /0", std::string("1.0.0.0/0"), std::string("0.0.0.0/0")},
        {"separators only", std::string(" , ,, "), std::string("separators but no address")},
        {"semicolon separator", std::string("1.2.3.4;5.6.7.8"), std::string("\"1.2.3.4;5.6.7.8\"")},
        {"newline inside", std::string("1.2.3.4\n5.6.7.8"), std::string("\"1.2.3.4\\x0A5.6.7.8\"")},
        {"full-width digits (GBK)", std::string("\xA3\xB1.2.3.4"), std::string("\"\\xA3\\xB1.2.3.4\"")},
        {"long junk is cut in the reason", std::string(200, 'x'), std::string("\"" + std::string(40, 'x') + "...\"")},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& text = row.text;
        const auto& reason = row.reason;
        const AddressFilter filter = AddressFilter::parse(text);
        REQUIRE(filter.kind() == AddressFilter::Kind::NoOne);
        REQUIRE(filter.describe() == std::string("no one"));
        const std::string given = filter.reason();
        INFO(given);
        REQUIRE(given.find(reason) != std::string::npos);
        // A refused list keeps out the addresses it may have meant as well.
        for (const char* a : {"127.0.0.1", "10.0.0.1", "10.0.8.5", "192.168.1.5", "0.0.0.0"}) {
            INFO(a);
            REQUIRE(!filter.allows(ipv4(a)));
        }
    });
}

TEST_CASE("lists at the readers limit") {
    // A list as long as the configuration reader's cut may have lost the end of its last entry
    // ("10.0.0.12" cut to "10.0.0.1" still reads): refused. One byte shorter is read.
    std::string list;
    while (list.size() + 9 <= exam::ConfigValueLimit - 1) list += "10.0.0.1,";
    list.resize(exam::ConfigValueLimit - 1, ' ');
    const AddressFilter shorter = AddressFilter::parse(list);
    REQUIRE(shorter.kind() == AddressFilter::Kind::Listed);
    REQUIRE(shorter.allows(ipv4("10.0.0.1")));

    list.resize(exam::ConfigValueLimit, ' ');
    const AddressFilter atLimit = AddressFilter::parse(list);
    REQUIRE(atLimit.kind() == AddressFilter::Kind::NoOne);
    REQUIRE(!atLimit.allows(ipv4("10.0.0.1")));
    INFO(atLimit.reason().c_str());
    REQUIRE(atLimit.reason().find("may have been cut") != std::string::npos);
}

TEST_CASE("everyone until parsed") {
    const AddressFilter filter;
    REQUIRE(filter.kind() == AddressFilter::Kind::Everyone);
    REQUIRE(filter.allows(ipv4("203.0.113.9")));
    // Copies are independent values.
    AddressFilter copy = AddressFilter::parse("10.0.0.1");
    const AddressFilter kept = copy;
    copy = AddressFilter::parse("bad");
    REQUIRE(kept.allows(ipv4("10.0.0.1")));
    REQUIRE(!copy.allows(ipv4("10.0.0.1")));
}

