// Message text: splitting, joining and picking fields of "fg" texts, including the fatal stop on a
// missing field, which is watched from outside in a child process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "Process.h"
#include "TestSupport.h"
#include "core/FatalError.h"
#include "core/MessageText.h"

using exam::FieldList;
using exam::Text;
using namespace exam::test;

using ByteList = std::vector<std::string>;

namespace {

ByteList asBytes(const FieldList& fields) {
    ByteList list;
    for (const Text& f : fields) list.push_back(f.bytes());
    return list;
}

// The child reads fields 1..count in turn, printing each one as it is read, the way a handler
// stores each field before it reads the next.
int readFieldsInChild(int, char** argv) {
    std::atexit([] { std::puts("released"); });
    exam::setFatalErrorPresenter([](const Text& text, const Text& caption) {
        std::printf("\nbox %s\ncaption %s\n", hex(text.bytes()).c_str(), hex(caption.bytes()).c_str());
        std::fflush(stdout);
    });
    const FieldList fields = exam::splitFields(Text(argv[2]), exam::FieldSeparator);
    for (int k = 1; k <= std::atoi(argv[3]); ++k) {
        std::printf("%s|", exam::fieldAt(fields, k).c_str());
        std::fflush(stdout);
    }
    return 0;
}
EXAM_TEST_CHILD("--read-fields", readFieldsInChild);

constexpr int NoLimit = 1000000;  // a table value that stands for "no limit"

}  // namespace

TEST_CASE("split") {
    struct Row {
        const char* name;
        std::string text;
        std::string separator;
        int limit;
        ByteList expected;
    };
    const std::string fg = "fg";
    const Row rows[] = {
        {"trailing separator gives no empty field", "abcfg", fg, NoLimit, {"abc"}},
        {"leading separator", "fgabc", fg, NoLimit, {"", "abc"}},
        {"separators in a row", "afgfgb", fg, NoLimit, {"a", "", "b"}},
        {"separator only", "fg", fg, NoLimit, {""}},
        {"two separators only", "fgfg", fg, NoLimit, {"", ""}},
        {"no separator", "abc", fg, NoLimit, {"abc"}},
        {"upper case is not a separator", "aFGb", fg, NoLimit, {"aFGb"}},
        {"schedule", "2024-06-01 09:30fg120fgD:\\exam\\", fg, NoLimit,
         {"2024-06-01 09:30", "120", "D:\\exam\\"}},
        {"empty", "", fg, NoLimit, {}},
        {"empty, limit 2", "", fg, 2, {}},
        {"limit 2, tail kept", "idfg12345", fg, 2, {"id", "12345"}},
        {"limit 2, rest dropped", "xfg1fgtrailing", fg, 2, {"x", "1"}},
        {"limit 2, rest not folded in", "idfgAfgB", fg, 2, {"id", "A"}},
        {"limit 1", "afgb", fg, 1, {"a"}},
        {"limit 1, no separator", "abc", fg, 1, {"abc"}},
        {"limit above the fields", "afgb", fg, 5, {"a", "b"}},
        {"limit 0", "afgb", fg, 0, {}},
        {"negative limit counts as 0", "afgb", fg, -3, {}},
        {"empty separator", "afgb", "", NoLimit, {"afgb"}},
        {"other separator", "a,b,,c", ",", NoLimit, {"a", "b", "", "c"}},
        // 膄 is C4 66: its trail byte is "f", and the "g" after it must not complete a separator.
        {"trail byte f then g", "a\xC4\x66gfgb", fg, NoLimit, {"a\xC4\x66g", "b"}},
        {"trail byte f at the start", "\xC4\x66gfg", fg, NoLimit, {"\xC4\x66g"}},
        {"0x80 starts a pair", "\x80" "fgx", fg, NoLimit, {"\x80" "fgx"}},
        {"separator after a pair", "\xC4\xEA" "fg1", fg, NoLimit, {"\xC4\xEA", "1"}},
        {"high byte at the end ends the scan", "abfg\xC4", fg, NoLimit, {"ab", "\xC4"}},
        {"high byte alone", "\xC4", fg, NoLimit, {"\xC4"}},
    };
    eachRow(rows, [](const Row& row) {
        const std::optional<int> m = row.limit == NoLimit ? std::nullopt : std::optional<int>(row.limit);
        const FieldList fields = exam::splitFields(Text(row.text), Text(row.separator), m);
        REQUIRE(asBytes(fields) == row.expected);
        if (row.separator == "fg") {
            REQUIRE(asBytes(exam::splitFields(Text(row.text), exam::FieldSeparator, m)) == row.expected);
        }
    });
}

TEST_CASE("join") {
    struct Row {
        const char* name;
        ByteList fields;
        std::string expected;
    };
    const Row rows[] = {
        {"empty fields keep their place", {"123", "", ""}, "123fgfg"},
        {"three empty fields", {"", "", ""}, "fgfg"},
        {"login request", {"20240001", "110101200001011234", "A7"}, "20240001fg110101200001011234fgA7"},
        {"one field", {"abc"}, "abc"},
        {"no fields", {}, ""},
        {"GBK bytes unchanged", {"\xBF\xBC", "\xC4\x66"}, "\xBF\xBC" "fg\xC4\x66"},
    };
    eachRow(rows, [](const Row& row) {
        FieldList list;
        for (const std::string& f : row.fields) list.emplace_back(f);
        REQUIRE(bytes(exam::joinFields(list)) == row.expected);
    });
}

TEST_CASE("join takes separate arguments") {
    REQUIRE(bytes(exam::joinFields(Text("123"), Text(), Text())) == "123fgfg");
    REQUIRE(bytes(exam::joinFields(Text("a"))) == "a");
}

TEST_CASE("bytesToText stops at zero") {
    struct Row {
        const char* name;
        std::string received;
        std::string expected;
    };
    const Row rows[] = {
        {"41 00 42", std::string("A\0B", 3), "A"},
        {"zero first", std::string("\0B", 2), ""},
        {"no bytes", "", ""},
        {"no zero", "1fg\xC4\xEA", "1fg\xC4\xEA"},
    };
    eachRow(rows, [](const Row& row) {
        REQUIRE(bytes(exam::bytesToText(exam::Bytes(row.received))) == row.expected);
    });
}

TEST_CASE("sameText") {
    struct Row {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    };
    const Row rows[] = {
        {"equal", "1", "1", true},
        {"case counts", "abc", "ABC", false},
        {"prefix", "1", "10", false},
        {"both empty", "", "", true},
        {"GBK", "\xC4\xEA", "\xC4\xEA", true},
    };
    eachRow(rows, [](const Row& row) {
        REQUIRE(exam::sameText(Text(row.a), Text(row.b)) == row.same);
    });
}

TEST_CASE("fieldAt counts from one") {
    const FieldList fields = exam::splitFields(Text("afgfgc"), exam::FieldSeparator);
    REQUIRE(bytes(exam::fieldAt(fields, 1)) == "a");
    REQUIRE(bytes(exam::fieldAt(fields, 2)) == "");
    REQUIRE(bytes(exam::fieldAt(fields, 3)) == "c");
}

TEST_CASE("a missing field is the fatal stop") {
    struct Row {
        const char* name;
        std::string message;
        int fieldCount;
        std::string readBeforeTheStop;
    };
    const Row rows[] = {
        {"empty message, field 1", "", 1, ""},
        {"two fields, field 3", "2024-06-01fg120", 3, "2024-06-01|120|"},
        {"trailing separator, field 2", "1fg", 2, "1|"},
    };
    eachRow(rows, [](const Row& row) {
        const Run child = run(programPath(),
                              {"--read-fields", row.message, std::to_string(row.fieldCount)},
                              {.watchdog = std::chrono::seconds(10)});
        REQUIRE(child.finished);
        REQUIRE(!child.crashed);
        REQUIRE(child.exitCode == kExitMinusOne);
        const std::string box = hex(exam::fatalErrorBoxText(1, GBK("数组成员引用下标超出定义范围")).bytes());
        REQUIRE(child.out == row.readBeforeTheStop + "\nbox " + box + "\ncaption " +
                                 hex(exam::fatalErrorCaption().bytes()) + "\n");
    });
}
