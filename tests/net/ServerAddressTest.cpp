// Where the exam server's address comes from, and what the log tells the technician about it:
// config.ini missing, unreadable, without the section or the key, an empty address, an address
// written with a port, and values that are no address at all.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "LogCapture.h"
#include "core/ConfigFile.h"
#include "net/ExamProtocol.h"

using namespace exam;

class ServerAddressTest : public QObject {
    Q_OBJECT
private slots:
    void addressAndItsLogLine_data();
    void addressAndItsLogLine();
};

void ServerAddressTest::addressAndItsLogLine_data() {
    QTest::addColumn<QByteArray>("config");  // null: no file; "<folder>": a folder of that name
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("logged");  // after "config: <path>"
    QTest::newRow("address") << QByteArray("[Server]\nIP=192.168.1.10\n") << QByteArray("192.168.1.10")
                             << QByteArray(": [Server] IP=192.168.1.10");
    QTest::newRow("host name") << QByteArray("[server]\nip = exam-server.local\n")
                               << QByteArray("exam-server.local") << QByteArray(": [Server] IP=exam-server.local");
    QTest::newRow("no file") << QByteArray() << QByteArray("127.0.0.1")
                             << QByteArray(" does not exist; the exam server is taken to be 127.0.0.1 (the default)");
    QTest::newRow("a folder, not a file") << QByteArray("<folder>") << QByteArray("127.0.0.1")
                                          << QByteArray(" is not a file; the exam server is taken to be 127.0.0.1 (the default)");
    QTest::newRow("binary") << QByteArray("[Server]\nIP=10.0.0.1\n\0", 22) << QByteArray("127.0.0.1")
                            << QByteArray(" is not a text file; the exam server is taken to be 127.0.0.1 (the default)");
    QTest::newRow("no section") << QByteArray("IP=10.0.0.1\n[Servers]\nIP=10.0.0.2\n") << QByteArray("127.0.0.1")
                                << QByteArray(" has no [Server] section; the exam server is taken to be 127.0.0.1 (the default)");
    QTest::newRow("no key") << QByteArray("[Server]\nHost=10.0.0.1\n") << QByteArray("127.0.0.1")
                            << QByteArray(": [Server] has no IP key; the exam server is taken to be 127.0.0.1 (the default)");
    QTest::newRow("empty") << QByteArray("[Server]\nIP=\n") << QByteArray()
                           << QByteArray(": [Server] IP is empty: there is no exam server to connect to until it names one");
    QTest::newRow("address and port") << QByteArray("[Server]\nIP=10.0.0.5:19730\n") << QByteArray("10.0.0.5")
                                      << QByteArray(": [Server] IP=10.0.0.5:19730 names a port as well; the client's "
                                                    "ports are fixed, so 10.0.0.5 is used");
    QTest::newRow("name and port") << QByteArray("[Server]\nIP=exam:80\n") << QByteArray("exam")
                                   << QByteArray(": [Server] IP=exam:80 names a port as well; the client's "
                                                 "ports are fixed, so exam is used");
    QTest::newRow("blank inside") << QByteArray("[Server]\nIP=10.0.0.5 19730\n") << QByteArray("10.0.0.5 19730")
                                  << QByteArray(": [Server] IP=10.0.0.5 19730 is neither an IPv4 address nor a host "
                                                "name; it is used as written, and connecting to it will fail");
    QTest::newRow("address out of range") << QByteArray("[Server]\nIP=10.0.0.256\n") << QByteArray("10.0.0.256")
                                          << QByteArray(": [Server] IP=10.0.0.256 is neither an IPv4 address nor a "
                                                        "host name; it is used as written, and connecting to it will fail");
    QTest::newRow("url") << QByteArray("[Server]\nIP=http://10.0.0.5/\n") << QByteArray("http://10.0.0.5/")
                         << QByteArray(": [Server] IP=http://10.0.0.5/ is neither an IPv4 address nor a host name; "
                                       "it is used as written, and connecting to it will fail");
}

void ServerAddressTest::addressAndItsLogLine() {
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, logged);
    QTemporaryDir dir;
    const QString path = dir.filePath("config.ini");
    if (config == "<folder>") {
        QVERIFY(QDir(dir.path()).mkdir("config.ini"));
    } else if (!config.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config);
    }
    qputenv(ConfigFolderVariable, dir.path().toLocal8Bit());
    peer::LogCapture log("config: ");
    const Text read = readServerAddress();
    qunsetenv(ConfigFolderVariable);
    QCOMPARE(QByteArray::fromStdString(read.bytes()), address);
    QCOMPARE(log.lines.size(), 1);
    QCOMPARE(log.lines[0], "config: " + path.toUtf8() + logged);
}

QTEST_GUILESS_MAIN(ServerAddressTest)
#include "ServerAddressTest.moc"
