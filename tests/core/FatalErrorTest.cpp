// The fatal stop: the exact box text and the end of the process without the shut-down routine.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Process.h"
#include "TestSupport.h"
#include "core/ClientState.h"
#include "core/FatalError.h"

using exam::Text;
using namespace exam::test;

namespace {

int raiseInChild(int, char**) {
    std::atexit([] { std::puts("released"); });
    exam::setFatalErrorPresenter([](const Text& text, const Text&) {
        std::printf("presented %zu\n", text.size());
        std::fflush(stdout);
    });
    exam::raiseFatalError(1, GBK("数组成员引用下标超出定义范围"));
}
EXAM_TEST_CHILD("--raise", raiseInChild);

}  // namespace

TEST_CASE("box text") {
    const std::string head = gbk("运行时出错!") + "\r\n\r\n";
    const std::string codeLabel = gbk("错误代码：");
    const std::string messageLabel = gbk("错误信息：");
    const std::string outOfRange = gbk("数组成员引用下标超出定义范围");
    const std::string noWindow = gbk("载入启动窗口失败");
    struct Row {
        const char* name;
        int code;
        std::string message;
        std::string expected;
    };
    const Row rows[] = {
        {"missing field", 1, outOfRange,
         head + codeLabel + "1\r\n\r\n" + messageLabel + outOfRange + "\r\n"},
        {"code 0 leaves the code out", 0, noWindow, head + messageLabel + noWindow + "\r\n"},
        {"empty message leaves the message out", -7, "", head + codeLabel + "-7\r\n\r\n"},
        {"neither", 0, "", head},
    };
    eachRow(rows, [](const Row& row) {
        const Text text = exam::fatalErrorBoxText(row.code, Text(row.message));
        REQUIRE(hex(text.bytes()) == hex(row.expected));
        // The GBK of "运行时出错!" begins with D4 CB D0 D0.
        REQUIRE(text.bytes().rfind("\xD4\xCB\xD0\xD0", 0) == 0);
        REQUIRE(hex(exam::fatalErrorCaption().bytes()) == "b4 ed ce f3");
    });
}

TEST_CASE("ends with -1 without the shut-down routine") {
    const Run child = run(programPath(), {"--raise"}, {.watchdog = std::chrono::seconds(10)});
    REQUIRE(child.finished);
    REQUIRE(!child.crashed);
    REQUIRE(child.exitCode == kExitMinusOne);
    INFO(child.out);
    REQUIRE(child.out.find("presented") != std::string::npos);
    REQUIRE(child.out.find("released") == std::string::npos);
    REQUIRE(child.err.find("released") == std::string::npos);
}

TEST_CASE("releaseClientState empties every field") {
    exam::ClientState& s = exam::clientState();
    s.assignedId = Text("A1");
    s.serverAddress = Text("127.0.0.1");
    s.examineeNumber = Text("123");
    s.startTimeText = GBK("2024年6月1日9时");
    s.minutesText = Text("120");
    s.paperFolder = Text("D:\\exam\\");
    s.examineeName = GBK("张三");
    exam::releaseClientState();
    for (const Text* t : {&s.assignedId, &s.serverAddress, &s.examineeNumber, &s.startTimeText,
                          &s.minutesText, &s.paperFolder, &s.examineeName}) {
        REQUIRE(t->empty());
    }
}
