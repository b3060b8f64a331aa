// Where the exam server's address comes from, and what the log tells the technician about it:
// config.ini missing, unreadable, without the section or the key, an empty address, an address
// written with a port, and values that are no address at all.
#include "TestSupport.h"

#include <filesystem>

#include "LogCapture.h"
#include "core/ConfigFile.h"
#include "net/ExamProtocol.h"

using namespace exam;
using namespace exam::test;

TEST_CASE("address and its log line") {

    struct Row {
        const char* name;
        std::string config;
        std::string address;
        std::string logged;
    };
    const Row rows[] = {
        {"address", std::string("[Server]\nIP=192.168.1.10\n"), std::string("192.168.1.10"), std::string(": [Server] IP=192.168.1.10")},
        {"host name", std::string("[server]\nip = exam-server.local\n"), std::string("exam-server.local"), std::string(": [Server] IP=exam-server.local")},
        {"no file", std::string("<none>"), std::string("127.0.0.1"), std::string(" does not exist; the exam server is taken to be 127.0.0.1 (the default)")},
        {"a folder, not a file", std::string("<folder>"), std::string("127.0.0.1"), std::string(" is not a file; the exam server is taken to be 127.0.0.1 (the default)")},
        {"binary", std::string("[Server]\nIP=10.0.0.1\n\0", 22), std::string("127.0.0.1"), std::string(" is not a text file; the exam server is taken to be 127.0.0.1 (the default)")},
        {"no section", std::string("IP=10.0.0.1\n[Servers]\nIP=10.0.0.2\n"), std::string("127.0.0.1"), std::string(" has no [Server] section; the exam server is taken to be 127.0.0.1 (the default)")},
        {"no key", std::string("[Server]\nHost=10.0.0.1\n"), std::string("127.0.0.1"), std::string(": [Server] has no IP key; the exam server is taken to be 127.0.0.1 (the default)")},
        {"empty", std::string("[Server]\nIP=\n"), std::string(), std::string(": [Server] IP is empty: there is no exam server to connect to until it names one")},
        {"address and port", std::string("[Server]\nIP=10.0.0.5:19730\n"), std::string("10.0.0.5"), std::string(": [Server] IP=10.0.0.5:19730 names a port as well; the client's "
                                                    "ports are fixed, so 10.0.0.5 is used")},
        {"name and port", std::string("[Server]\nIP=exam:80\n"), std::string("exam"), std::string(": [Server] IP=exam:80 names a port as well; the client's "
                                                 "ports are fixed, so exam is used")},
        {"blank inside", std::string("[Server]\nIP=10.0.0.5 19730\n"), std::string("10.0.0.5 19730"), std::string(": [Server] IP=10.0.0.5 19730 is neither an IPv4 address nor a host "
                                                "name; it is used as written, and connecting to it will fail")},
        {"address out of range", std::string("[Server]\nIP=10.0.0.256\n"), std::string("10.0.0.256"), std::string(": [Server] IP=10.0.0.256 is neither an IPv4 address nor a "
                                                        "host name; it is used as written, and connecting to it will fail")},
        {"url", std::string("[Server]\nIP=http://10.0.0.5/\n"), std::string("http://10.0.0.5/"), std::string(": [Server] IP=http://10.0.0.5/ is neither an IPv4 address nor a host name; "
                                       "it is used as written, and connecting to it will fail")},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& config = row.config;
        const auto& address = row.address;
        const auto& logged = row.logged;
        TemporaryFolder dir;
        const std::string path = dir.file("config.ini");
        if (config == "<folder>") {
            REQUIRE(std::filesystem::create_directory(dir.path() / "config.ini"));
        } else if (config != "<none>") {
            REQUIRE(writeFile(dir.path() / "config.ini", config));
        }
        setVariable(ConfigFolderVariable, utf8(dir.path()));
        peer::LogCapture log("config: ");
        const Text read = readServerAddress();
        unsetVariable(ConfigFolderVariable);
        REQUIRE(((read.bytes())) == address);
        REQUIRE(log.lines.size() == 1);
        REQUIRE(log.lines[0] == ("config: " + path + logged));
    });
}

