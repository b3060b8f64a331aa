// The client's log: one line per event whatever the message holds, UTF-8 from the system's GBK
// texts, one file per run in the folder it is given, a file that stops at its limit, and a
// folder that keeps only the newest files of earlier runs.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/Log.h"
#include "core/Text.h"

using namespace exam;
using namespace exam::test;

namespace {

// Every line written while it exists, with the time stamp ("2026-12-12 14:00:00.012 ").
struct Lines {
    Lines() {
        setLogObserver([this](std::string_view line) { all.emplace_back(line); },
                       StandardError::Silent);
    }
    ~Lines() { setLogObserver({}); }
    std::vector<std::string> all;
};

// Points the log at `folder` while it exists.
struct LogFolder {
    explicit LogFolder(const std::filesystem::path& folder) { setVariable(LogFolderVariable, utf8(folder)); }
    ~LogFolder() {
        closeLogFile();
        unsetVariable(LogFolderVariable);
    }
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) return lines;
        from = end + 1;
    }
}

}  // namespace

TEST_CASE("lines stay one line") {
    struct Row {
        const char* name;
        std::string message;
        std::string written;
    };
    const Row rows[] = {
        {"plain", "connected to 10.0.0.5:19730", "connected to 10.0.0.5:19730"},
        {"line feed", "a\nb", "a\\nb"},
        {"forged line", "x\r\n2026-01-01 00:00:00.000 exam: started",
         "x\\r\\n2026-01-01 00:00:00.000 exam: started"},
        {"control bytes", std::string("a\x01\x1b[2Jb\x7f", 8), "a\\x01\\x1b[2Jb\\x7f"},
        {"tab", "a\tb", "a b"},
        {"utf-8 kept", "考试", "考试"},
    };
    eachRow(rows, [](const Row& row) {
        Lines lines;
        logLine("net", row.message);
        REQUIRE(lines.all.size() == std::size_t(1));
        const std::string& line = lines.all[0];
        INFO(line);
        REQUIRE(std::regex_search(line, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} net: ")));
        REQUIRE(line.substr(24) == "net: " + row.written);
    });
}

TEST_CASE("system texts become UTF-8 and long ones are cut") {
    // "年" is C4 EA in GBK and E5 B9 B4 in UTF-8.
    REQUIRE(logText(Text("\xC4\xEA")) == "\xE5\xB9\xB4");
    std::string many;
    for (int i = 0; i < 130; ++i) many += "\xC4\xEA";
    const std::string cut = logText(Text(many), 120);
    std::string expected;
    for (int i = 0; i < 120; ++i) expected += "\xE5\xB9\xB4";
    REQUIRE(cut == expected + "... (260 bytes)");
    REQUIRE(logText(Text("short"), 120) == std::string("short"));
}

TEST_CASE("one file per run in the given folder") {
    TemporaryFolder dir;
    const std::filesystem::path folder = dir.path() / "logs" / "examclient";  // made with its missing levels
    LogFolder moved(folder);
    const auto path = openLogFile("examclient");
    REQUIRE(path);
    REQUIRE(logFilePath() == *path);
    const std::string name = utf8(pathOf(*path).filename());
    INFO(name);
    REQUIRE(std::regex_match(name, std::regex("examclient-\\d{8}-\\d{6}-\\d+\\.log")));
    REQUIRE(std::filesystem::equivalent(pathOf(*path).parent_path(), folder));
    logf("exam", "examinee %s accepted", logText(Text("\xBF\xBC" "01")).c_str());
    logLine("paper", "second\nline");
    closeLogFile();
    logLine("paper", "after the close");
    const std::vector<std::string> lines = splitLines(readFile(pathOf(*path)));
    REQUIRE(lines.size() == 3);  // two lines and the empty rest after the last line feed
    REQUIRE(lines[0].substr(24) == "exam: examinee 考01 accepted");
    REQUIRE(lines[1].substr(24) == "paper: second\\nline");
    REQUIRE(lines[2] == "");
}

TEST_CASE("a file stops at its limit") {
    TemporaryFolder dir;
    LogFolder moved(dir.path());
    Lines quiet;  // keeps 8 MiB of lines off the test's output
    const auto path = openLogFile("examclient");
    REQUIRE(path);
    const std::string filler(200, 'x');
    const std::uint64_t lines = kLogFileLimit / 200 + 100;
    for (std::uint64_t i = 0; i < lines; ++i) logLine("exam", filler);
    logLine("exam", "one more after the limit");
    const std::string contents = readFile(pathOf(*path));
    REQUIRE(std::uint64_t(contents.size()) <= kLogFileLimit + 200);
    REQUIRE(std::uint64_t(contents.size()) > kLogFileLimit - 300);
    std::vector<std::string> all = splitLines(contents);
    while (!all.empty() && all.back().empty()) all.pop_back();
    INFO(all.back());
    REQUIRE(all.back().find("log: this file has reached its limit of 8388608 bytes; later "
                            "lines go to standard error only") != std::string::npos);
    REQUIRE(contents.find("one more after the limit") == std::string::npos);
    REQUIRE(quiet.all.back().substr(24) == std::string("exam: one more after the limit"));
}

TEST_CASE("only the newest files are kept") {
    TemporaryFolder dir;
    LogFolder moved(dir.path());
    // Earlier runs, oldest first by their names, and files that are not the client's.
    std::vector<std::string> earlier;
    for (int i = 0; i < kLogFilesKept + 10; ++i) {
        const std::string name = "examclient-2025" + std::to_string(1000 + i) + "-080000-" +
                                 std::to_string(100 + i) + ".log";
        REQUIRE(writeFile(dir.path() / name, ""));
        earlier.push_back(name);
    }
    for (const char* other : {"examroom-20250101-080000-1.log", "notes.txt"}) {
        REQUIRE(writeFile(dir.path() / other, ""));
    }
    const auto path = openLogFile("examclient");
    REQUIRE(path);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = utf8(entry.path().filename());
        if (name.starts_with("examclient-") && name.ends_with(".log")) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    REQUIRE(left.size() == std::size_t(kLogFilesKept));
    REQUIRE(left.back() == utf8(pathOf(*path).filename()));
    REQUIRE(left.front() == earlier[11]);  // the eleven oldest went
    REQUIRE(std::filesystem::exists(dir.path() / "examroom-20250101-080000-1.log"));
    REQUIRE(std::filesystem::exists(dir.path() / "notes.txt"));
}

// The reason is the system's own wording.
TEST_CASE("an unusable folder leaves standard error only" * doctest::skip(!kLinux)) {
    TemporaryFolder dir;
    REQUIRE(writeFile(dir.path() / "blocker", ""));
    LogFolder moved(dir.path() / "blocker" / "logs");
    Lines lines;
    REQUIRE(!openLogFile("examclient"));
    REQUIRE(logFilePath() == std::string());
    REQUIRE(lines.all.size() == std::size_t(1));
    INFO(lines.all[0]);
    REQUIRE(lines.all[0].find("log: no log file: no folder could take it; ") != std::string::npos);
    REQUIRE(lines.all[0].find("blocker/logs: Not a directory") != std::string::npos);
}
