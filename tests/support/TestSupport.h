// What the portable tests share: tables of cases run row by row, bytes shown in hex, GBK
// literals, waiting in the event loop with a watchdog, temporary folders and files, and test
// programs that run themselves again as a child (to watch a process end).
//
// Built into every portable test program together with the platform's test main
// (TestMain<Platform>.cpp), which installs the platform's event loop.
#pragma once

#include <doctest/doctest.h>

#include <chrono>
#include <string>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Text.h"

namespace exam::test {

// The watchdog of every wait: a fault fails the test instead of stalling it.
inline constexpr std::chrono::milliseconds kWatchdog{10000};

inline const char* rowName(const char* name) { return name; }
inline const char* rowName(const std::string& name) { return name.c_str(); }

// Runs `body` for each row of `rows` as a subcase named after the row (`row.name`).
// A row that fails a REQUIRE ends only that row; the rows after it still run, and a failure
// names its row.
template <class Rows, class Body>
void eachRow(const Rows& rows, Body body) {
    for (const auto& row : rows) {
        DOCTEST_SUBCASE(rowName(row.name)) {
            try {
                body(row);
            } catch (const doctest::detail::TestFailureException&) {
                // Reported already; the next row starts afresh.
            }
        }
    }
}

// "d4 cb d0 d0": bytes as a comparison shows them.
std::string hex(std::string_view bytes);
// The bytes of a hex text ("d4cb" or "d4 cb").
std::string fromHex(std::string_view hex);
// The GBK bytes of a UTF-8 literal.
inline std::string gbk(const char* utf8) { return Text::fromUtf8(utf8).bytes(); }
inline std::string gbk(const std::string& utf8) { return Text::fromUtf8(utf8).bytes(); }
// A GBK text as its bytes, for comparisons.
inline std::string bytes(const Text& text) { return text.bytes(); }

// Runs the installed event loop until `done` holds or `limit` passes; false on the time-out.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWatchdog);
inline bool waitForMs(const std::function<bool()>& done, int ms) {
    return waitFor(done, std::chrono::milliseconds(ms));
}
// Lets the loop run for `time` (to show that nothing more happens meanwhile).
void spin(std::chrono::milliseconds time);

// A folder of its own below the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The folder's path as a UTF-8 string.
    std::string text() const;
    // The path of `name` inside the folder, as a UTF-8 string.
    std::string file(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// Whole files; writeFile makes missing folders and is false on any failure.
std::string readFile(const std::filesystem::path& path);
bool writeFile(const std::filesystem::path& path, std::string_view bytes);
// A path as a UTF-8 string (the file system's names on Linux).
std::string utf8(const std::filesystem::path& path);
std::filesystem::path pathOf(const std::string& utf8);

// The test program itself, to run it again as a child.
std::string programPath();

// This process's environment (the platform's calls, in Process<Platform>.cpp).
void setVariable(const char* name, const std::string& value);
void unsetVariable(const char* name);

// A named pipe (FIFO) at `path`, for the tests of Linux's own files; false when it cannot be made.
bool makeNamedPipe(const std::filesystem::path& path);

// True where the target system is Linux: the decorator `* doctest::skip(!kLinux)` marks a test
// case about Linux's own files and tools (/proc, named pipes, unzip, 7z, namespaces), which is
// skipped elsewhere.
inline constexpr bool kLinux = EXAM_TEST_LINUX;

// True when the program runs under Wine rather than on Windows or Linux itself: the few cases in
// which Wine differs from Windows are left to a real Windows.
bool runningUnderWine();

// A child mode of the test program: run as `program OPTION ...`, the program calls `main`
// (with the whole command line) instead of its tests. Registered at start-up, as doctest's
// own test cases are.
using ChildMain = int (*)(int argc, char** argv);
bool registerChild(const char* option, ChildMain main);

}  // namespace exam::test

#define EXAM_TEST_CHILD_NAME2(line) examTestChild##line
#define EXAM_TEST_CHILD_NAME(line) EXAM_TEST_CHILD_NAME2(line)
// EXAM_TEST_CHILD("--raise", raiseMain): the test program's child mode `--raise`.
#define EXAM_TEST_CHILD(option, main)                                                   \
    [[maybe_unused]] static const bool EXAM_TEST_CHILD_NAME(__LINE__) =                 \
        ::exam::test::registerChild(option, main)
