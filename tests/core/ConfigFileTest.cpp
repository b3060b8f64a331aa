// The configuration file against real files in a temporary configuration folder: the rules of
// the Windows profile reader, the folder that stands for the Windows directory, and files that
// cannot be read as configuration.
#include <filesystem>
#include <memory>

#include "TestSupport.h"
#include "core/ConfigFile.h"

using exam::Text;
using namespace exam::test;

namespace {

std::string utf16le(const std::u16string& s) {
    std::string out("\xFF\xFE");
    for (char16_t c : s) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A configuration folder of its own for each test, named by the variable meanwhile.
struct ConfigFolder {
    TemporaryFolder folder;
    ConfigFolder() { setVariable(exam::ConfigFolderVariable, utf8(folder.path())); }
    ~ConfigFolder() { unsetVariable(exam::ConfigFolderVariable); }

    void write(const std::string& contents, const std::string& name = "config.ini") {
        REQUIRE(writeFile(folder.path() / name, contents));
    }
    static Text readIp(const std::string& defaultValue = "127.0.0.1") {
        return exam::readConfigValue(Text("config.ini"), Text("Server"), Text("IP"), Text(defaultValue));
    }
};

}  // namespace

TEST_CASE_FIXTURE(ConfigFolder, "profile rules") {
    struct Row {
        const char* name;
        std::string contents;
        std::string section;
        std::string key;
        std::string expected;
    };
    const std::string s = "Server", k = "IP";
    const Row rows[] = {
        {"CR LF", "[Server]\r\nIP=192.168.1.10\r\n", s, k, "192.168.1.10"},
        {"LF", "[Server]\nIP=192.168.1.10\n", s, k, "192.168.1.10"},
        {"CR", "[Server]\rIP=10.0.0.1", s, k, "10.0.0.1"},
        {"no line end at the end", "[Server]\nIP=exam-server", s, k, "exam-server"},
        {"lower-case names in the file", "[server]\nip=10.0.0.1\n", s, k, "10.0.0.1"},
        {"odd-case names asked", "[Server]\nIP=10.0.0.1\n", "sERVER", "Ip", "10.0.0.1"},
        {"blanks around the value", "[Server]\nIP =   10.0.0.2  \t \r\n", s, k, "10.0.0.2"},
        {"blanks around names and lines", "  [ Server ]  \r\n\t IP\t= 10.0.0.3\r\n", s, k, "10.0.0.3"},
        {"blanks around the names asked", "[Server]\nIP=10.0.0.3\n", "Server  ", "IP ", "10.0.0.3"},
        {"nothing after the equals sign", "[Server]\r\nIP=\r\n", s, k, ""},
        {"only blanks after the equals sign", "[Server]\nIP=   \n", s, k, ""},
        {"double quotes", "[Server]\nIP=\"10.0.0.4\"\n", s, k, "10.0.0.4"},
        {"single quotes", "[Server]\nIP='10.0.0.4'\n", s, k, "10.0.0.4"},
        {"blanks inside quotes stay", "[Server]\nIP= \" 10.0.0.4 \" \n", s, k, " 10.0.0.4 "},
        {"one pair only", "[Server]\nIP=\"\"x\"\"\n", s, k, "\"x\""},
        {"empty quotes", "[Server]\nIP=\"\"\n", s, k, ""},
        {"lone quote", "[Server]\nIP=\"\n", s, k, "\""},
        {"unbalanced quote", "[Server]\nIP=\"10.0.0.4\n", s, k, "\"10.0.0.4"},
        {"mixed quotes", "[Server]\nIP=\"10.0.0.4'\n", s, k, "\"10.0.0.4'"},
        {"equals sign in the value", "[Server]\nIP=a=b\n", s, k, "a=b"},
        {"semicolon inside a value stays", "[Server]\nIP=10.0.0.5 ; main\n", s, k, "10.0.0.5 ; main"},
        {"comment line", "[Server]\n;IP=1.1.1.1\nIP=10.0.0.6\n", s, k, "10.0.0.6"},
        {"commented key only", "[Server]\n ; IP=1.1.1.1\n", s, k, "127.0.0.1"},
        {"line without equals sign is skipped", "[Server]\nIP\nIP=10.0.0.7\n", s, k, "10.0.0.7"},
        {"first key wins", "[Server]\nIP=10.0.0.8\nip=10.0.0.9\n", s, k, "10.0.0.8"},
        {"first section wins", "[Server]\nIP=10.0.0.8\n[Server]\nIP=10.0.0.9\n", s, k, "10.0.0.8"},
        {"a later section of the same name is not read",
         "[Server]\nPort=1\n[Other]\n[server]\nIP=10.0.0.9\n", s, k, "127.0.0.1"},
        {"key of another section", "[Client]\nIP=10.0.0.1\n[Server]\nName=x\n", s, k, "127.0.0.1"},
        {"key before any section", "IP=10.0.0.1\n[Server]\n", s, k, "127.0.0.1"},
        {"missing section", "[Client]\nIP=10.0.0.1\n", s, k, "127.0.0.1"},
        {"header without closing bracket", "[Server\nIP=10.0.0.1\n", s, k, "127.0.0.1"},
        {"text after the header", "[Server] ; exam server\nIP=10.0.0.1\n", s, k, "10.0.0.1"},
        {"prefix of the section name", "[ServerX]\nIP=10.0.0.1\n", s, k, "127.0.0.1"},
        {"prefix of the key name", "[Server]\nIPv4=10.0.0.1\n", s, k, "127.0.0.1"},
        {"end-of-file mark", "[Server]\r\nIP=10.0.0.1\r\n\x1A", s, k, "10.0.0.1"},
        {"empty file", "", s, k, "127.0.0.1"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[Server]\nIP=10.0.0.1\n", s, k, "10.0.0.1"},
        {"UTF-16 with byte-order mark", utf16le(u"[Server]\r\nIP=10.0.0.1\r\n"), s, k, "10.0.0.1"},
        // 考试 and 地址 in GBK; 丄 (81 41) and 乤 (81 61) differ only by an ASCII case in the trail.
        {"GBK names", "[\xBF\xBC\xCA\xD4]\n\xB5\xD8\xD6\xB7=\xBF\xBC\n", "\xBF\xBC\xCA\xD4",
         "\xB5\xD8\xD6\xB7", "\xBF\xBC"},
        {"trail bytes are not folded", "[\x81\x41]\nIP=10.0.0.1\n", "\x81\x61", k, "127.0.0.1"},
        {"zero byte: binary", std::string("[Server]\nIP=10.0.0.1\n\0\x01\x02", 23), s, k, "127.0.0.1"},
        {"random binary", fromHex("7f454c4602010100000000000000000003003e00"), s, k, "127.0.0.1"},
    };
    eachRow(rows, [this](const Row& row) {
        // Wine's profile reader takes a key line without "=" for the key with no value.
        if (runningUnderWine() && std::string_view(row.name) == "line without equals sign is skipped") return;
        write(row.contents);
        const Text value = exam::readConfigValue(Text("config.ini"), Text(row.section),
                                                 Text(row.key), Text("127.0.0.1"));
        REQUIRE(bytes(value) == row.expected);
    });
}

TEST_CASE_FIXTURE(ConfigFolder, "empty names give an empty text without reading") {
    struct Row {
        const char* name;
        std::string fileName;
        std::string section;
        std::string key;
        std::string expected;
    };
    const Row rows[] = {
        {"empty file name", "", "Server", "IP", ""},
        {"blank file name", " \t", "Server", "IP", ""},
        {"empty section", "config.ini", "", "IP", ""},
        {"control bytes as section", "config.ini", "\x01\x1f ", "IP", ""},
        {"empty key", "config.ini", "Server", "", ""},
        {"blank key", "config.ini", "Server", "  ", ""},
        {"leading blanks are dropped", "  config.ini", "\tServer", "\r\nIP", "10.0.0.1"},
        {"missing file still reads the default", "other.ini", "Server", "IP", "127.0.0.1"},
    };
    eachRow(rows, [this](const Row& row) {
        write("[Server]\nIP=10.0.0.1\n");
        REQUIRE(bytes(exam::readConfigValue(Text(row.fileName), Text(row.section), Text(row.key),
                                            Text("127.0.0.1"))) == row.expected);
    });
}

TEST_CASE_FIXTURE(ConfigFolder, "long values are cut") {
    struct Row {
        const char* name;
        std::string value;
        std::string expected;
    };
    const std::string limit(10239, 'a');
    const std::string pairs = repeated("\xBF\xBC", 6000);
    const Row rows[] = {
        {"at the limit", limit, limit},
        {"one over", limit + "b", limit},
        {"far over", std::string(50000, 'x'), std::string(10239, 'x')},
        {"quotes first, then the cut", "\"" + limit + "zz\"", limit},
        {"ends on a whole character", "a" + pairs, "a" + pairs.substr(0, 10238)},
        {"never half a character", "ab" + pairs, "ab" + pairs.substr(0, 10236)},
    };
    eachRow(rows, [this](const Row& row) {
        write("[Server]\r\nIP=" + row.value + "\r\nNext=1\r\n");
        const Text read = readIp();
        REQUIRE(read.size() == row.expected.size());
        REQUIRE(bytes(read) == row.expected);
    });
}

TEST_CASE_FIXTURE(ConfigFolder, "a missing file gives the default, even next to the program") {
    // A config.ini in the current directory and beside the test program must not be read.
    TemporaryFolder elsewhere;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere.path());
    REQUIRE(writeFile(elsewhere.path() / "config.ini", "[Server]\nIP=10.9.9.9\n"));
    const std::filesystem::path besideProgram =
        pathOf(programPath()).parent_path() / "config.ini";
    REQUIRE(writeFile(besideProgram, "[Server]\nIP=10.8.8.8\n"));

    const Text value = readIp();
    std::filesystem::remove(besideProgram);
    std::filesystem::current_path(previous);
    REQUIRE(bytes(value) == "127.0.0.1");
    REQUIRE(bytes(readIp("server.example")) == "server.example");
}

TEST_CASE_FIXTURE(ConfigFolder, "unreadable files give the default") {
    struct Row {
        const char* name;
        const char* kind;
    };
    const Row rows[] = {
        {"folder", "folder"},
        {"named pipe", "fifo"},
        {"larger than a configuration file", "huge"},
        {"dangling link", "link"},
    };
    eachRow(rows, [this](const Row& row) {
        const std::filesystem::path path = folder.path() / "config.ini";
        const std::string kind = row.kind;
        if (kind == "folder") {
            REQUIRE(std::filesystem::create_directory(path));
        } else if (kind == "fifo") {
            // Opening a pipe without a writer would block for ever: it must not even be opened.
            if (!kLinux) return;
            REQUIRE(makeNamedPipe(path));
        } else if (kind == "huge") {
            write("[Server]\nIP=10.0.0.1\n" + std::string(exam::ConfigFileLimit, '\n'));
        } else {
            // Symbolic links are the POSIX systems' case (Windows lets only the privileged make one).
            if (!kLinux) return;
            std::error_code error;
            std::filesystem::create_symlink(folder.path() / "absent.ini", path, error);
            REQUIRE(!error);
        }
        REQUIRE(bytes(readIp()) == "127.0.0.1");
    });
}

TEST_CASE_FIXTURE(ConfigFolder, "a name with a folder is read where it points") {
    TemporaryFolder other;
    REQUIRE(writeFile(other.path() / "exam.ini", "[Server]\nIP=10.0.0.42\n"));
    const Text name = Text::fromUtf8(other.file("exam.ini"));
    REQUIRE(bytes(exam::readConfigValue(name, Text("Server"), Text("IP"), Text("d"))) == "10.0.0.42");
    // The same name without its folder is looked up in the configuration folder only.
    REQUIRE(bytes(exam::readConfigValue(Text("exam.ini"), Text("Server"), Text("IP"), Text("d"))) == "d");
}

TEST_CASE_FIXTURE(ConfigFolder, "the folder is fixed unless moved by the variable" * doctest::skip(!kLinux)) {
    REQUIRE(exam::configFolder() == utf8(folder.path()));
    setVariable(exam::ConfigFolderVariable, "");
    REQUIRE(exam::configFolder() == std::string("/etc/examclient"));
    unsetVariable(exam::ConfigFolderVariable);
    REQUIRE(exam::configFolder() == std::string("/etc/examclient"));
}
