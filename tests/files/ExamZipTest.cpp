// The examzip command line, run as its own process: results as the last line, exit status, and
// share modes that hold across processes.
#include <regex>
#include <sstream>

#include "ArchiveTestSupport.h"
#include "files/FileAccess.h"

using namespace exam;
using namespace testing;
using exam::test::eachRow;

namespace {

std::string rows(const std::string& archive) { return run(examzip(), {"list", archive}).out; }

// The words of a line, whatever the blanks between them.
Strings words(const std::string& line) {
    std::istringstream in(line);
    Strings all;
    for (std::string w; in >> w;) all.push_back(w);
    return all;
}

}  // namespace

TEST_CASE("results") {

    struct Row {
        const char* name;
        std::vector<std::string> args;
        int result;
    };
    const Row rows[] = {
        {"pack", std::vector<std::string>{"pack", "@/源文件夹", "@/答案.zip"}, 1},
        {"pack, missing source", std::vector<std::string>{"pack", "@/none", "@/a.zip"}, -1},
        {"pack, missing folder of the destination", std::vector<std::string>{"pack", "@/源文件夹", "@/no/a.zip"}, 0},
        {"unpack", std::vector<std::string>{"unpack", "@/ready.zip", "@/试卷"}, 1},
        {"unpack, not an archive", std::vector<std::string>{"unpack", "@/源文件夹/a.txt", "@/x"}, 0},
        {"unpack, missing archive", std::vector<std::string>{"unpack", "@/none.zip", "@/x"}, -1},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& result = row.result;
        TemporaryFolder dir;
        REQUIRE(writeFile(dir.file("源文件夹/a.txt"), "answer"));
        REQUIRE(writeFile(dir.file("源文件夹/子目录/b.txt"), "more"));
        REQUIRE((outcome(run(examzip(), {"pack", dir.file("源文件夹"), dir.file("ready.zip")}))) == outcomeOf(1));
        Strings args = row.args;
        for (std::string& a : args) {
            if (const std::size_t at = a.find('@'); at != std::string::npos) a.replace(at, 1, dir.text());
        }
        REQUIRE((outcome(run(examzip(), args))) == outcomeOf(result));
        if (args[0] == "pack" && result == 1)
            REQUIRE(run("unzip", {"-t", "-q", args[2]}).exitCode == 0);
        if (args[0] == "unpack" && result == 1)
            REQUIRE((readFile(dir.file("试卷/子目录/b.txt"))) == std::string("more"));
    });
}

TEST_CASE("help explains both") {
    Run r = run(examzip(), {"--help"});
    REQUIRE((r.finished && !r.crashed));
    REQUIRE(r.exitCode == 0);
    REQUIRE(has(r.out, "examzip pack SOURCE DESTINATION"));
    REQUIRE(has(r.out, "examzip unpack ARCHIVE FOLDER"));
    // A wrong command line: the usage on standard error, status 2, no result.
    Run wrong = run(examzip(), {"pack"});
    REQUIRE((wrong.finished && !wrong.crashed));
    REQUIRE(wrong.exitCode == 2);
    REQUIRE(wrong.out == std::string());
    REQUIRE(has(wrong.err, "examzip pack SOURCE DESTINATION"));
}

// This process holds the destination open; the archive writer in another process shares with no
// one, so it is refused by the advisory markers both sides take.
TEST_CASE("destination held by another process") {
    TemporaryFolder dir;
    REQUIRE(writeFile(dir.file("src/a.txt"), "answer"));
    const std::string archive = dir.file("a.zip");
    REQUIRE(writeFile(archive, "old"));
    FileNumber held = openFile(gbk(archive), OpenMode::Read, ShareMode::DenyNone);
    REQUIRE(held != 0);
    Run r = run(examzip(), {"pack", dir.file("src"), archive});
    closeFile(held);
    REQUIRE(outcome(r) == outcomeOf(0));
    REQUIRE(readFile(archive) == std::string("old"));
    REQUIRE((outcome(run(examzip(), {"pack", dir.file("src"), archive}))) == outcomeOf(1));
}

// The listing against Python's zipfile, which reads the same central directory independently:
// the system's own archive (GBK names) and one of another tool (names flagged as UTF-8).
TEST_CASE("list shows the entries with their names in utf8") {
    TemporaryFolder dir;
    REQUIRE(writeFile(dir.file("源文件夹/答案.txt"), "answer"));
    REQUIRE(writeFile(dir.file("源文件夹/子目录/程序.c"), std::string(5000, 'x')));
    REQUIRE((run(examzip(), {"pack", dir.file("源文件夹"), dir.file("gbk.zip")}).exitCode) == 0);
    REQUIRE((run("python3", {"-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    z.writestr('试题/一.txt', 'one')\n",
                             dir.file("utf8.zip")}).exitCode) == 0);
    for (const char* name : {"gbk.zip", "utf8.zip"}) {
        const std::string archive = dir.file(name);
        Run listed = run(examzip(), {"list", archive});
        REQUIRE(listed.exitCode == 0);
        // What zipfile reads: name (GBK where not flagged UTF-8), size, packed size, CRC.
        Run truth = run("python3", {"-c",
                                    "import sys, zipfile\n"
                                    "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                    "    n = i.filename if i.flag_bits & 0x800 else "
                                    "i.orig_filename.encode('cp437').decode('gbk')\n"
                                    "    print('%d %d %08x %s' % (i.file_size, i.compress_size, i.CRC, n))\n",
                                    archive});
        REQUIRE(truth.exitCode == 0);
        const Strings rows = linesOf(trimmed(listed.out));
        const Strings expected = linesOf(trimmed(truth.out));
        REQUIRE(rows.size() == (expected.size() + 2));  // a heading and a total
        REQUIRE(has(rows.front(), "Name"));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const Strings want = words(expected[i]);
            const Strings got = words(rows[i + 1]);
            REQUIRE(got.size() == 7u);
            REQUIRE(got[0] == want[0]);  // size
            REQUIRE(got[1] == want[1]);  // packed size
            REQUIRE(got[5] == want[2]);  // CRC-32
            REQUIRE(got[6] == want[3]);  // name, UTF-8
            REQUIRE(std::regex_match(got[3], std::regex("\\d{4}-\\d\\d-\\d\\d")));
        }
        REQUIRE(rows.back().ends_with(std::to_string(expected.size()) + " entries"));
    }
    REQUIRE(has(rows(dir.file("gbk.zip")), "子目录/程序.c"));
    Run junk = run(examzip(), {"list", dir.file("源文件夹/答案.txt")});
    REQUIRE(junk.exitCode == 1);
    REQUIRE(junk.out.empty());
}

