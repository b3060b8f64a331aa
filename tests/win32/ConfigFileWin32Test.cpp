// config.ini read by the Windows profile reader (GetPrivateProfileStringA) in the Windows
// directory, with the report of what was found (ConfigFileWin32.cpp). The files are GBK, as a
// Chinese Windows' Notepad saves them in its "ANSI" encoding, and are written into the Windows
// directory itself, where the client looks.
#include <doctest.h>

#include <optional>
#include <string>

#include "Win32TestSupport.h"
#include "core/ConfigFile.h"
#include "core/Text.h"

using exam::ConfigLookup;
using exam::Text;

namespace {

std::string windowsDirectory() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    return exam::utf16ToUtf8(std::wstring_view(folder, length));
}

// config.ini in the Windows directory for one case, removed (whatever it became) afterwards.
class ConfigIni {
public:
    ConfigIni() : path_(windowsDirectory() + "\\config.ini") { remove(); }
    ~ConfigIni() { remove(); }
    void write(const std::string& bytes) { REQUIRE(exam::test::writeFile(path_, bytes)); }
    const std::string& path() const { return path_; }

private:
    void remove() {
        const std::wstring path = exam::utf8ToUtf16(path_);
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        RemoveDirectoryW(path.c_str());
    }
    std::string path_;
};

ConfigLookup lookUp(const char* section, const char* key) {
    return exam::lookUpConfigValue(Text("config.ini"), Text::fromUtf8(section), Text::fromUtf8(key));
}

std::string gbk(const char* utf8) { return Text::fromUtf8(utf8).bytes(); }

}  // namespace

TEST_CASE("the configuration folder is the Windows directory") {
    CHECK(exam::configFolder() == windowsDirectory());
    CHECK(lookUp("Server", "IP").path == windowsDirectory() + "\\config.ini");
}

TEST_CASE("values as the profile reader gives them") {
    ConfigIni ini;
    ini.write(gbk("; 考场的设置\r\n"
                  "[Server]\r\n"
                  "IP = 192.168.1.10 \r\n"
                  "[Invigilator]\r\n"
                  "Allow=10.0.8.0/24\r\n"
                  "Name = 监考一\r\n"
                  "Room=第3考场 \r\n"
                  "Quoted=\"年 月\"\r\n"
                  "Empty=\r\n"
                  "[考场]\r\n"
                  "座位=十二\r\n"));
    struct Row {
        const char* name;
        const char* section;
        const char* key;
        std::optional<std::string> value;
        bool sectionFound;
    };
    const Row rows[] = {
        {"blanks around the value go", "Server", "IP", "192.168.1.10", true},
        {"section and key in lower case", "server", "ip", "192.168.1.10", true},
        {"the invigilator list", "Invigilator", "Allow", "10.0.8.0/24", true},
        {"a Chinese value, GBK bytes unchanged", "Invigilator", "Name", gbk("监考一"), true},
        {"a trailing blank after Chinese", "Invigilator", "Room", gbk("第3考场"), true},
        {"one pair of quotes goes", "Invigilator", "Quoted", gbk("年 月"), true},
        {"a key with nothing after = is empty, not missing", "Invigilator", "Empty", "", true},
        {"a Chinese section and key", "考场", "座位", gbk("十二"), true},
        {"a key that is not there", "Server", "Port", std::nullopt, true},
        {"a section that is not there", "Client", "IP", std::nullopt, false},
        {"a Chinese section that is not there", "考试", "座位", std::nullopt, false},
    };
    for (const Row& row : rows) {
        CAPTURE(row.name);
        const ConfigLookup found = lookUp(row.section, row.key);
        CHECK(found.file == ConfigLookup::File::Read);
        CHECK(found.sectionFound == row.sectionFound);
        REQUIRE(found.value.has_value() == row.value.has_value());
        if (row.value) CHECK(found.value->bytes() == *row.value);
    }
    CHECK(exam::readConfigValue(Text("config.ini"), Text("Server"), Text("IP"), Text("127.0.0.1")) ==
          Text("192.168.1.10"));
    CHECK(exam::readConfigValue(Text("config.ini"), Text("Server"), Text("Port"), Text("19730")) ==
          Text("19730"));
    // Leading blanks and controls of the three names are removed; an empty name reads nothing.
    CHECK(exam::readConfigValue(Text(" \tconfig.ini"), Text(" Server"), Text("\x01IP"), Text("x")) ==
          Text("192.168.1.10"));
    CHECK(exam::readConfigValue(Text("config.ini"), Text(" "), Text("IP"), Text("127.0.0.1")) == Text());
}

TEST_CASE("the file itself, as the report tells it") {
    ConfigIni ini;
    SUBCASE("missing") {
        const ConfigLookup found = lookUp("Server", "IP");
        CHECK(found.file == ConfigLookup::File::Missing);
        CHECK(exam::readConfigValue(Text("config.ini"), Text("Server"), Text("IP"),
                                    Text("127.0.0.1")) == Text("127.0.0.1"));
    }
    SUBCASE("a folder of that name") {
        REQUIRE(CreateDirectoryW(exam::utf8ToUtf16(ini.path()).c_str(), nullptr));
        CHECK(lookUp("Server", "IP").file == ConfigLookup::File::NotAFile);
    }
    SUBCASE("held by another program that shares nothing") {
        ini.write("[Server]\r\nIP=10.0.0.1\r\n");
        HANDLE held = CreateFileW(exam::utf8ToUtf16(ini.path()).c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        REQUIRE(held != INVALID_HANDLE_VALUE);
        const ConfigLookup found = lookUp("Server", "IP");
        CloseHandle(held);
        CHECK(found.file == ConfigLookup::File::Unreadable);
        CHECK(found.error.find("(error 32)") != std::string::npos);  // ERROR_SHARING_VIOLATION
        CHECK_FALSE(found.value.has_value());
    }
    SUBCASE("larger than 1 MiB") {
        ini.write("[Server]\r\nIP=10.0.0.1\r\n" + std::string(exam::ConfigFileLimit, ';'));
        CHECK(lookUp("Server", "IP").file == ConfigLookup::File::TooLarge);
    }
    SUBCASE("a zero byte: not a text file") {
        ini.write(std::string("[Server]\r\nIP=10.0.0.1\r\n\0\r\n", 24));
        const ConfigLookup found = lookUp("Server", "IP");
        CHECK(found.file == ConfigLookup::File::Binary);
        CHECK_FALSE(found.value.has_value());
    }
    SUBCASE("UTF-16 with a byte-order mark, as Notepad saves \"Unicode\"") {
        const std::wstring text = L"\xFEFF[Server]\r\nIP=10.0.0.2\r\n[Invigilator]\r\nName=\x76D1\x8003\r\n";
        ini.write(std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
        CHECK(lookUp("Server", "IP").value == Text("10.0.0.2"));
        CHECK(lookUp("Invigilator", "Name").value == Text::fromUtf8("监考"));
    }
    SUBCASE("UTF-8 with a byte-order mark") {
        ini.write("\xEF\xBB\xBF[Server]\r\nIP=10.0.0.3\r\n[Invigilator]\r\nName=监考\r\n");
        CHECK(lookUp("Server", "IP").value == Text("10.0.0.3"));
        CHECK(lookUp("Invigilator", "Name").value == Text::fromUtf8("监考"));
    }
}

TEST_CASE("a long value is cut at 10239 bytes, never inside a character") {
    ConfigIni ini;
    std::string years;
    for (int i = 0; i < 6000; ++i) years += "\xC4\xEA";
    ini.write("[Server]\r\nIP=" + years + "\r\nASCII=" + std::string(12000, '7') + "\r\n");
    const std::optional<Text> chinese = lookUp("Server", "IP").value;
    REQUIRE(chinese.has_value());
    CHECK(chinese->size() == 10238);
    CHECK(chinese->bytes() == years.substr(0, 10238));
    const std::optional<Text> digits = lookUp("Server", "ASCII").value;
    REQUIRE(digits.has_value());
    CHECK(digits->bytes() == std::string(exam::ConfigValueLimit, '7'));
}

TEST_CASE("EXAMCLIENT_CONFIG_DIR moves the folder") {
    exam::test::TemporaryFolder folder;
    REQUIRE(exam::test::writeFile(folder / "config.ini", "[Server]\r\nIP=10.0.0.9\r\n"));
    REQUIRE(SetEnvironmentVariableW(L"EXAMCLIENT_CONFIG_DIR",
                                    exam::utf8ToUtf16(folder.path()).c_str()));
    const ConfigLookup found = lookUp("Server", "IP");
    const std::string moved = exam::configFolder();
    SetEnvironmentVariableW(L"EXAMCLIENT_CONFIG_DIR", nullptr);
    CHECK(moved == folder.path());
    CHECK(found.path == folder / "config.ini");
    CHECK(found.value == Text("10.0.0.9"));
}
