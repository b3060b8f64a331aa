// AddressFilter: one table of allow lists that are read (with what they let in and keep out),
// one of lists that are refused (with the reason given), and the lists at the length where the
// configuration reader cuts values.
#include <QtTest>

#include <arpa/inet.h>

#include <string>

#include "core/ConfigFile.h"
#include "net/AddressFilter.h"

using exam::AddressFilter;

namespace {

std::uint32_t ipv4(const QByteArray& dotted) {
    in_addr a{};
    if (::inet_pton(AF_INET, dotted.constData(), &a) != 1) qFatal("bad test address %s", dotted.constData());
    return ntohl(a.s_addr);
}

}  // namespace

class AddressFilterTest : public QObject {
    Q_OBJECT
private slots:
    void accepted_data();
    void accepted();
    void rejected_data();
    void rejected();
    void listsAtTheReadersLimit();
    void everyoneUntilParsed();
};

void AddressFilterTest::accepted_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("described");
    QTest::addColumn<QByteArrayList>("allowed");
    QTest::addColumn<QByteArrayList>("refused");
    const QByteArrayList none;
    QTest::newRow("empty: everyone") << QByteArray() << QByteArray("everyone")
                                     << QByteArrayList{"127.0.0.1", "0.0.0.0", "255.255.255.255"} << none;
    QTest::newRow("blanks only: everyone") << QByteArray(" \t ") << QByteArray("everyone")
                                           << QByteArrayList{"10.1.2.3"} << none;
    QTest::newRow("one address") << QByteArray("192.168.1.5") << QByteArray("192.168.1.5")
                                 << QByteArrayList{"192.168.1.5"}
                                 << QByteArrayList{"192.168.1.4", "192.168.1.6", "127.0.0.1"};
    QTest::newRow("loopback is not special") << QByteArray("127.0.0.2") << QByteArray("127.0.0.2")
                                             << QByteArrayList{"127.0.0.2"}
                                             << QByteArrayList{"127.0.0.1", "127.0.0.3"};
    QTest::newRow("a /32 is one address") << QByteArray("127.0.0.2/32") << QByteArray("127.0.0.2")
                                          << QByteArrayList{"127.0.0.2"} << QByteArrayList{"127.0.0.3"};
    QTest::newRow("a /24") << QByteArray("10.0.8.0/24") << QByteArray("10.0.8.0/24")
                           << QByteArrayList{"10.0.8.0", "10.0.8.1", "10.0.8.255"}
                           << QByteArrayList{"10.0.7.255", "10.0.9.0"};
    QTest::newRow("a /31") << QByteArray("127.0.0.2/31") << QByteArray("127.0.0.2/31")
                           << QByteArrayList{"127.0.0.2", "127.0.0.3"}
                           << QByteArrayList{"127.0.0.1", "127.0.0.4"};
    QTest::newRow("a /1") << QByteArray("128.0.0.0/1") << QByteArray("128.0.0.0/1")
                          << QByteArrayList{"128.0.0.0", "255.255.255.255"}
                          << QByteArrayList{"127.255.255.255", "0.0.0.0"};
    QTest::newRow("/0: every address, written out") << QByteArray("0.0.0.0/0") << QByteArray("0.0.0.0/0")
                                                    << QByteArrayList{"0.0.0.0", "203.0.113.9"} << none;
    QTest::newRow("comma and blank, as in the README")
        << QByteArray("192.168.1.5, 10.0.8.0/24") << QByteArray("192.168.1.5, 10.0.8.0/24")
        << QByteArrayList{"192.168.1.5", "10.0.8.77"} << QByteArrayList{"192.168.1.6", "10.0.9.1"};
    QTest::newRow("blanks only between")
        << QByteArray("1.2.3.4 5.6.7.8\t9.10.11.12") << QByteArray("1.2.3.4, 5.6.7.8, 9.10.11.12")
        << QByteArrayList{"1.2.3.4", "5.6.7.8", "9.10.11.12"} << QByteArrayList{"1.2.3.5"};
    QTest::newRow("runs of separators and surrounding ones")
        << QByteArray(" ,, 1.2.3.4 ,,\t, 5.6.7.8 , ") << QByteArray("1.2.3.4, 5.6.7.8")
        << QByteArrayList{"1.2.3.4", "5.6.7.8"} << QByteArrayList{"1.2.3.3"};
    QTest::newRow("zeros and extremes") << QByteArray("0.0.0.0,255.255.255.255")
                                        << QByteArray("0.0.0.0, 255.255.255.255")
                                        << QByteArrayList{"0.0.0.0", "255.255.255.255"}
                                        << QByteArrayList{"0.0.0.1", "255.255.255.254"};
    QTest::newRow("the same address twice") << QByteArray("1.2.3.4,1.2.3.4")
                                            << QByteArray("1.2.3.4, 1.2.3.4")
                                            << QByteArrayList{"1.2.3.4"} << QByteArrayList{"4.3.2.1"};
}

void AddressFilterTest::accepted() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, described);
    QFETCH(QByteArrayList, allowed);
    QFETCH(QByteArrayList, refused);
    const AddressFilter filter = AddressFilter::parse(text.toStdString());
    QVERIFY(filter.kind() != AddressFilter::Kind::NoOne);
    QCOMPARE(filter.reason(), std::string());
    QCOMPARE(QByteArray::fromStdString(filter.describe()), described);
    for (const QByteArray& a : allowed) QVERIFY2(filter.allows(ipv4(a)), a.constData());
    for (const QByteArray& a : refused) QVERIFY2(!filter.allows(ipv4(a)), a.constData());
}

void AddressFilterTest::rejected_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("reason");  // a part of the reason given
    const QByteArray notAnAddress = "is not an IPv4 address a.b.c.d or a range a.b.c.d/n";
    QTest::newRow("three parts") << QByteArray("192.168.1") << QByteArray("\"192.168.1\" " + notAnAddress);
    QTest::newRow("five parts") << QByteArray("1.2.3.4.5") << QByteArray("\"1.2.3.4.5\" " + notAnAddress);
    QTest::newRow("part above 255") << QByteArray("192.168.1.256") << QByteArray("\"192.168.1.256\"");
    QTest::newRow("four-digit part") << QByteArray("1.2.3.0255") << QByteArray("without leading zeros");
    QTest::newRow("leading zero") << QByteArray("10.0.08.1") << QByteArray("without leading zeros");
    QTest::newRow("empty part") << QByteArray("10..0.1") << QByteArray("\"10..0.1\"");
    QTest::newRow("trailing dot") << QByteArray("10.0.0.1.") << QByteArray("\"10.0.0.1.\" " + notAnAddress);
    QTest::newRow("sign") << QByteArray("+10.0.0.1") << QByteArray("\"+10.0.0.1\"");
    QTest::newRow("hex part") << QByteArray("0x7f.0.0.1") << QByteArray("\"0x7f.0.0.1\"");
    QTest::newRow("host name") << QByteArray("invigilator.local") << QByteArray("\"invigilator.local\"");
    QTest::newRow("localhost") << QByteArray("localhost") << QByteArray("\"localhost\"");
    QTest::newRow("IPv6") << QByteArray("::1") << QByteArray("\"::1\"");
    QTest::newRow("IPv6 mapped") << QByteArray("::ffff:10.0.0.1") << QByteArray("\"::ffff:10.0.0.1\"");
    QTest::newRow("wildcard") << QByteArray("*") << QByteArray("\"*\" " + notAnAddress);
    QTest::newRow("wildcard part") << QByteArray("10.0.8.*") << QByteArray("\"10.0.8.*\"");
    QTest::newRow("dash range") << QByteArray("10.0.8.1-10.0.8.9") << QByteArray("\"10.0.8.1-10.0.8.9\"");
    QTest::newRow("trailing junk") << QByteArray("10.0.0.1x") << QByteArray("\"10.0.0.1x\" " + notAnAddress);
    QTest::newRow("comment after the list") << QByteArray("10.0.0.1 ; room 3") << QByteArray("\";\"");
    QTest::newRow("one bad entry spoils the list")
        << QByteArray("10.0.0.1, 10.0.0.300, 10.0.0.2") << QByteArray("\"10.0.0.300\"");
    QTest::newRow("prefix above 32") << QByteArray("10.0.0.0/33")
                                     << QByteArray("\"10.0.0.0/33\" has no prefix length 0-32");
    QTest::newRow("empty prefix") << QByteArray("10.0.0.0/") << QByteArray("has no prefix length");
    QTest::newRow("prefix with leading zero") << QByteArray("10.0.0.0/08") << QByteArray("has no prefix length");
    QTest::newRow("netmask instead of prefix") << QByteArray("10.0.0.0/255.255.255.0")
                                               << QByteArray("\"10.0.0.0/255.255.255.0\"");
    QTest::newRow("blank before the prefix") << QByteArray("10.0.8.0 /24") << QByteArray("\"/24\"");
    QTest::newRow("host bits set") << QByteArray("10.0.8.5/24")
                                   << QByteArray("\"10.0.8.5/24\" sets bits after its prefix (the range "
                                                 "would be 10.0.8.0/24)");
    QTest::newRow("host bits set in a /0") << QByteArray("1.0.0.0/0") << QByteArray("0.0.0.0/0");
    QTest::newRow("separators only") << QByteArray(" , ,, ") << QByteArray("separators but no address");
    QTest::newRow("semicolon separator") << QByteArray("1.2.3.4;5.6.7.8") << QByteArray("\"1.2.3.4;5.6.7.8\"");
    QTest::newRow("newline inside") << QByteArray("1.2.3.4\n5.6.7.8") << QByteArray("\"1.2.3.4\\x0A5.6.7.8\"");
    QTest::newRow("full-width digits (GBK)") << QByteArray("\xA3\xB1.2.3.4") << QByteArray("\"\\xA3\\xB1.2.3.4\"");
    QTest::newRow("long junk is cut in the reason")
        << QByteArray(200, 'x') << QByteArray("\"" + QByteArray(40, 'x') + "...\"");
}

void AddressFilterTest::rejected() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, reason);
    const AddressFilter filter = AddressFilter::parse(text.toStdString());
    QCOMPARE(filter.kind(), AddressFilter::Kind::NoOne);
    QCOMPARE(filter.describe(), std::string("no one"));
    const QByteArray given = QByteArray::fromStdString(filter.reason());
    QVERIFY2(given.contains(reason), given.constData());
    // A refused list keeps out the addresses it may have meant as well.
    for (const char* a : {"127.0.0.1", "10.0.0.1", "10.0.8.5", "192.168.1.5", "0.0.0.0"}) {
        QVERIFY2(!filter.allows(ipv4(a)), a);
    }
}

void AddressFilterTest::listsAtTheReadersLimit() {
    // A list as long as the configuration reader's cut may have lost the end of its last entry
    // ("10.0.0.12" cut to "10.0.0.1" still reads): refused. One byte shorter is read.
    std::string list;
    while (list.size() + 9 <= exam::ConfigValueLimit - 1) list += "10.0.0.1,";
    list.resize(exam::ConfigValueLimit - 1, ' ');
    const AddressFilter shorter = AddressFilter::parse(list);
    QCOMPARE(shorter.kind(), AddressFilter::Kind::Listed);
    QVERIFY(shorter.allows(ipv4("10.0.0.1")));

    list.resize(exam::ConfigValueLimit, ' ');
    const AddressFilter atLimit = AddressFilter::parse(list);
    QCOMPARE(atLimit.kind(), AddressFilter::Kind::NoOne);
    QVERIFY(!atLimit.allows(ipv4("10.0.0.1")));
    QVERIFY2(atLimit.reason().find("may have been cut") != std::string::npos, atLimit.reason().c_str());
}

void AddressFilterTest::everyoneUntilParsed() {
    const AddressFilter filter;
    QCOMPARE(filter.kind(), AddressFilter::Kind::Everyone);
    QVERIFY(filter.allows(ipv4("203.0.113.9")));
    // Copies are independent values.
    AddressFilter copy = AddressFilter::parse("10.0.0.1");
    const AddressFilter kept = copy;
    copy = AddressFilter::parse("bad");
    QVERIFY(kept.allows(ipv4("10.0.0.1")));
    QVERIFY(!copy.allows(ipv4("10.0.0.1")));
}

QTEST_APPLESS_MAIN(AddressFilterTest)
#include "AddressFilterTest.moc"
