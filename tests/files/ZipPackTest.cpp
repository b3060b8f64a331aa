// Packing real folders, checked by independent readers: Python's zipfile (through ziptool.py),
// Info-ZIP unzip -t and zipinfo -v, and 7z t.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>

#include "ArchiveTestSupport.h"
#include "files/FileAccess.h"
#include "files/ZipArchiver.h"

using namespace exam;
using namespace testing;
using exam::test::eachRow;

namespace {

nlohmann::json entryNamed(const nlohmann::json& archive, const std::string& gbkName) {
    for (const nlohmann::json& v : entries(archive))
        if (v["name"].get<std::string>() == plainHex(gbkName)) return v;
    return {};
}

Strings names(const nlohmann::json& archive) {
    Strings all;
    for (const nlohmann::json& v : entries(archive))
        all.push_back(Text(exam::test::fromHex(v["name"].get<std::string>())).toUtf8());
    return all;
}

// Every reader we have agrees that the archive is sound.
void checkWithTools(const std::string& archive) {
    Run unzip = run("unzip", {"-t", "-q", archive});
    INFO((unzip.out + unzip.err));
    REQUIRE(unzip.exitCode == 0);
    Run sevenZip = run("7z", {"t", archive});
    INFO((sevenZip.out + sevenZip.err));
    REQUIRE((sevenZip.exitCode == 0 && has(sevenZip.out, "Everything is Ok")));
    nlohmann::json z = inspect(archive);
    INFO("zipfile testzip failed");
    REQUIRE((z.contains("testzip") && z["testzip"].is_null()));
    REQUIRE(!z["descriptorSignature"].get<bool>());
}

}  // namespace

TEST_CASE("layout of every record") {
    TemporaryFolder dir;
    const std::string src = dir.file("123");
    REQUIRE(writeFile(src + "/a.txt", repeated("answer text\n", 500)));
    REQUIRE(makeFolders(src + "/e"));
    std::string inner = readFile(EXAM_SOURCE_DIR "/tests/files/ziptool.py");
    REQUIRE(writeFile(src + "/s/b.zip", inner));
    REQUIRE(writeFile(src + "/s/empty.doc", std::string()));
    const std::string archive = dir.file("123rezip.zip");

    ZipArchiver zip;
    REQUIRE((zip.pack(gbk(src), gbk(archive))) == 1);
    checkWithTools(archive);
    nlohmann::json z = inspect(archive);
    REQUIRE((z["entries"].size()) == 5);
    REQUIRE((z["entries"][0]["offset"].get<long long>()) == 0);  // nothing in front

    struct Expect {
        std::string name;
        int method, flags;
        long long attributes;
        long long size;
    };
    const Expect expected[] = {
        {"a.txt", 8, 2, 0x81800020, 6000},  {"e/", 0, 0, 0x41C00010, 0},
        {"s/", 0, 0, 0x41C00010, 0},        {"s/b.zip", 0, 0, 0x81800020, static_cast<long long>(inner.size())},
        {"s/empty.doc", 8, 2, 0x81800020, 0},
    };
    for (const Expect& x : expected) {
        nlohmann::json e = entryNamed(z, x.name);
        INFO(x.name);
        REQUIRE(!e.empty());
        REQUIRE((e["method"].get<long long>()) == x.method);
        REQUIRE((e["flags"].get<long long>()) == x.flags);
        REQUIRE(static_cast<long long>(e["externalAttributes"].get<double>()) == x.attributes);
        REQUIRE(static_cast<long long>(e["size"].get<double>()) == x.size);
        REQUIRE((e["createSystem"].get<long long>()) == 0x0B);
        REQUIRE((e["createVersion"].get<long long>()) == 0x17);
        REQUIRE((e["extractVersion"].get<long long>()) == 20);
        // The local header carries the final values; no data descriptor follows.
        nlohmann::json local = e["local"];
        REQUIRE((local["flags"].get<long long>()) == x.flags);
        REQUIRE((local["method"].get<long long>()) == x.method);
        REQUIRE((local["need"].get<long long>()) == 20);
        REQUIRE((local["crc"].get<double>()) == (e["crc"].get<double>()));
        REQUIRE((local["size"].get<double>()) == (e["size"].get<double>()));
        REQUIRE((local["compressedSize"].get<double>()) == (e["compressedSize"].get<double>()));
        // Extended timestamps: 17 bytes with three times locally, 9 with one centrally.
        std::string localExtra = exam::test::fromHex(local["extra"].get<std::string>());
        std::string centralExtra = exam::test::fromHex(e["centralExtra"].get<std::string>());
        REQUIRE(localExtra.size() == 17);
        REQUIRE(plainHex(localExtra.substr(0, 5)) == "55540d0007");
        REQUIRE(centralExtra.size() == 9);
        REQUIRE(plainHex(centralExtra.substr(0, 5)) == "5554050007");
        REQUIRE(centralExtra.substr(5) == localExtra.substr(5, 4));
    }
    REQUIRE((exam::test::fromHex(entryNamed(z, "s/b.zip")["storedData"].get<std::string>())) == inner);
    // The modification time is the file's own (no daylight saving in the test's zone).
    nlohmann::json a = entryNamed(z, "a.txt");
    std::string aExtra = exam::test::fromHex(a["local"]["extra"].get<std::string>());
    std::uint32_t modified = 0;
    for (int i = 3; i >= 0; --i) modified = modified << 8 | static_cast<unsigned char>(aExtra[5 + i]);
    struct stat file {};
    REQUIRE(::stat((src + "/a.txt").c_str(), &file) == 0);
    REQUIRE(std::llabs(static_cast<long long>(modified) - static_cast<long long>(file.st_mtime)) <= 3600);

    Run info = run("zipinfo", {"-v", archive});
    REQUIRE(has(info.out, "file system or operating system of origin:      NTFS"));
    REQUIRE(has(info.out, "version of encoding software:                   2.3"));
    REQUIRE(has(info.out, "compression sub-type (deflation):               maximum"));
    REQUIRE(!has(info.out, "extended local header:                          yes"));
    REQUIRE(has(info.out, "MS-DOS file attributes (10 hex):                dir"));
    REQUIRE(has(info.out, "MS-DOS file attributes (20 hex):                arc"));

    // Any unzip lays out the same tree.
    const std::string out = dir.file("out");
    REQUIRE(run("unzip", {"-q", archive, "-d", out}).exitCode == 0);
    REQUIRE(tree(out) == tree(src));
}

TEST_CASE("entries follow the walk order") {
    TemporaryFolder dir;
    const std::string src = dir.file("paper");
    for (std::string f : {"x1.txt", "x2.txt", "d1/y.txt", "d1/d2/z.txt", "d1/d2/d3/w.txt", "d4/v.txt"})
        REQUIRE(writeFile(src + "/" + f, f));
    REQUIRE(makeFolders(src + "/d1/empty"));
    const std::string archive = dir.file("a.zip");
    ZipArchiver zip;
    REQUIRE((zip.pack(gbk(src), gbk(archive))) == 1);
    checkWithTools(archive);
    const Strings all = names(inspect(archive));
    REQUIRE(all.size() == 11);
    // A folder's files first, then each subfolder's entry directly followed by what it holds.
    REQUIRE(std::set<std::string>(all.begin(), all.begin() + 2) == std::set<std::string>{"x1.txt", "x2.txt"});
    for (const std::string& name : all) {
        if (!name.ends_with('/')) continue;
        const std::size_t at = static_cast<std::size_t>(std::find(all.begin(), all.end(), name) - all.begin());
        std::size_t end = at + 1;
        while (end < all.size() && all[end].starts_with(name)) ++end;
        for (std::size_t i = end; i < all.size(); ++i) {
            INFO((name));
            REQUIRE(!all[i].starts_with(name));
        }
        // Inside the folder, its own files come before its subfolders.
        bool seenFolder = false;
        for (std::size_t i = at + 1; i < end; ++i) {
            std::string rest = all[i].substr(name.size());
            if (has(rest, "/")) seenFolder = true;
            else {
                INFO((all[i]));
                REQUIRE(!seenFolder);
            }
        }
    }
    for (const std::string& name : all) REQUIRE(!has(name, "paper"));
}

TEST_CASE("method by name") {

    struct Row {
        const char* name;
        std::string value_;
        int method;
    };
    const Row rows[] = {
        {"REPORT.ZIP", "REPORT.ZIP", 0},
        {"data.Gz", "data.Gz", 0},
        {"a.tgz", "a.tgz", 0},
        {"x.Z", "x.Z", 0},
        {"old.arj", "old.arj", 0},
        {"old.lzh", "old.lzh", 0},
        {"old.zoo", "old.zoo", 0},
        {"old.arc", "old.arc", 0},
        {"x.zip.txt", "x.zip.txt", 8},
        {"no extension", "zip", 8},
        {"dot in the folder part", "dir.zip/inner", 8},
        {"picture", "photo.jpg", 8},
        {"x.zipx", "x.zipx", 8},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& name = row.value_;
        const auto& method = row.method;
        TemporaryFolder dir;
        std::string data = repeated("compressible ", 1000);
        REQUIRE(writeFile(dir.file("src/") + name, data));
        const std::string archive = dir.file("a.zip");
        ZipArchiver zip;
        REQUIRE((zip.pack(gbk(dir.file("src")), gbk(archive))) == 1);
        checkWithTools(archive);
        nlohmann::json e = entryNamed(inspect(archive), name);
        REQUIRE((e["method"].get<long long>()) == method);
        REQUIRE((e["flags"].get<long long>()) == (method == 8 ? 2 : 0));
        if (method == 0)
            REQUIRE((exam::test::fromHex(e["storedData"].get<std::string>())) == data);
        else
            REQUIRE(e["compressedSize"].get<long long>() < static_cast<long long>(data.size() / 10));
    });
}

TEST_CASE("empty folder is the end record alone") {
    TemporaryFolder dir;
    REQUIRE(makeFolders(dir.file("empty")));
    const std::string archive = dir.file("a.zip");
    ZipArchiver zip;
    REQUIRE((zip.pack(gbk(dir.file("empty")), gbk(archive))) == 1);
    REQUIRE(readFile(archive) == (std::string("PK\x05\x06", 4) + std::string(18, '\0')));
    nlohmann::json z = inspect(archive);
    REQUIRE(z["testzip"].is_null());
    REQUIRE((z["entries"].size()) == 0);
}

TEST_CASE("read only and hidden file attributes") {
    TemporaryFolder dir;
    REQUIRE(writeFile(dir.file("src/locked.txt"), "locked"));
    REQUIRE(writeFile(dir.file("src/.hidden"), "hidden"));
    REQUIRE(::chmod(dir.file("src/locked.txt").c_str(), 0444) == 0);
    const std::string archive = dir.file("a.zip");
    ZipArchiver zip;
    REQUIRE((zip.pack(gbk(dir.file("src")), gbk(archive))) == 1);
    nlohmann::json z = inspect(archive);
    REQUIRE(static_cast<long long>(entryNamed(z, "locked.txt")["externalAttributes"].get<double>()) == 0x81000021);
    REQUIRE(static_cast<long long>(entryNamed(z, ".hidden")["externalAttributes"].get<double>()) == 0x81800022);
}

TEST_CASE("gbk names without utf8 flag") {
    TemporaryFolder dir;
    const std::string src = dir.file("src");
    REQUIRE(writeFile(src + "/答案.txt", "first"));
    REQUIRE(writeFile(src + "/第二题/图片.jpg", "second"));
    const std::string archive = dir.file("a.zip");
    ZipArchiver zip;
    REQUIRE((zip.pack(gbk(src), gbk(archive))) == 1);
    checkWithTools(archive);
    nlohmann::json z = inspect(archive);
    for (std::string name : {"答案.txt", "第二题/", "第二题/图片.jpg"}) {
        nlohmann::json e = entryNamed(z, (gbk(name).bytes()));
        INFO((name));
        REQUIRE(!e.empty());
        REQUIRE((e["flags"].get<long long>() & 0x800) == 0);
    }
}

TEST_CASE("single file") {
    TemporaryFolder dir;
    REQUIRE(writeFile(dir.file("sub/报告.doc"), "single"));
    const std::string archive = dir.file("one.zip");
    ZipArchiver zip;
    Text source = gbk(exam::test::utf8(dir.path())) + GBK("\\sub\\报告.doc");
    REQUIRE((zip.pack(source, gbk(archive))) == 1);
    checkWithTools(archive);
    REQUIRE((names(inspect(archive))) == (Strings{"报告.doc"}));

    // A file packed onto itself is in use by the pack: it fails and the file keeps its bytes.
    REQUIRE(zip.pack(source, source) == 0);
    REQUIRE((readFile(dir.file("sub/报告.doc"))) == std::string("single"));
}

TEST_CASE("absent paths and missing source") {

    struct Row {
        const char* name;
        std::string source;
        std::string destination;
    };
    const Row rows[] = {
        {"empty source", "", "a.zip"},
        {"empty destination", "src", ""},
        {"missing source", "nothing", "a.zip"},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& source = row.source;
        const auto& destination = row.destination;
        TemporaryFolder dir;
        REQUIRE(writeFile(dir.file("src/f.txt"), "f"));
        ZipArchiver zip;
        auto path = [&](const std::string& p) { return p.empty() ? Text() : gbk(dir.file(p)); };
        REQUIRE((zip.pack(path(source), path(destination))) == -1);
        REQUIRE(!exists(dir.file("a.zip")));
    });
}

TEST_CASE("destination replaced completely") {
    TemporaryFolder dir;
    REQUIRE(writeFile(dir.file("src/f.txt"), "f"));
    const std::string archive = dir.file("a.zip");
    REQUIRE(writeFile(archive, std::string(100000, 'x')));
    ZipArchiver zip;
    REQUIRE((zip.pack(gbk(dir.file("src")), gbk(archive))) == 1);
    REQUIRE(sizeOf(archive) < 1000);
    checkWithTools(archive);
}

TEST_CASE("destination held open or uncreatable") {

    struct Row {
        const char* name;
        std::string destination;
        int holdMode;
    };
    const Row rows[] = {
        {"held open for reading, sharing everything", "a.zip", int(OpenMode::Read)},
        {"held open for appending", "a.zip", int(OpenMode::OpenOrCreateWrite)},
        {"folder missing", "missing/a.zip", 0},
        {"a folder of that name", "src", 0},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& destination = row.destination;
        const auto& holdMode = row.holdMode;
        TemporaryFolder dir;
        REQUIRE(writeFile(dir.file("src/f.txt"), "f"));
        const std::string archive = dir.file(destination);
        const std::string old = "old archive bytes";
        if (holdMode) REQUIRE(writeFile(archive, old));
        FileNumber held = holdMode ? openFile(gbk(archive), OpenMode(holdMode), ShareMode::DenyNone) : 0;
        REQUIRE((!holdMode || held != 0));
        ZipArchiver zip;
        REQUIRE((zip.pack(gbk(dir.file("src")), gbk(archive))) == 0);
        closeFile(held);
        if (holdMode) REQUIRE(readFile(archive) == old);
        else REQUIRE(!isFile(archive));
    });
}

TEST_CASE("busy source file ends the walk") {

    struct Row {
        const char* name;
        std::string how;
    };
    const Row rows[] = {
        {"held for writing by another program", "hold"},
        {"growing while it is read", "grow"},
        {"held for writing by this process", "self"},
        {"a named pipe", "pipe"},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& how = row.how;
        TemporaryFolder dir;
        const std::string src = dir.file("src");
        REQUIRE(writeFile(src + "/before1.txt", "one"));
        REQUIRE(writeFile(src + "/before2.txt", "two"));
        // Files of a folder come before its subfolders, so the busy file is added last.
        const std::string busy = src + "/z/busy.txt";
        if (how == "pipe") {
            REQUIRE(makeFolders(src + "/z"));
            REQUIRE(exam::test::makeNamedPipe(fsPath(busy)));
        } else {
            REQUIRE(writeFile(busy, repeated("editor document ", how == "grow" ? 2000000 : 10)));
        }
        const std::string archive = dir.file("a.zip");

        std::unique_ptr<exam::test::Child> other;
        FileNumber own = 0;
        if (how == "self") {
            own = openFile(gbk(busy), OpenMode::Write, ShareMode::DenyNone);
            REQUIRE(own != 0);
        } else if (how == "pipe") {
            // Watchdog: a pack blocked on the pipe gets an empty writer after a while.
            other = std::make_unique<exam::test::Child>(
                "python3", Strings{"-c", "import sys, time; time.sleep(10); open(sys.argv[1], 'wb').close()", busy});
            REQUIRE(other->started());
        } else {
            other = std::make_unique<exam::test::Child>("python3", Strings{zipTool(), how, busy});
            std::string line;
            REQUIRE(other->readLine(line));
            REQUIRE(trimmed(line) == "ready");
        }
        ZipArchiver zip;
        const int result = zip.pack(gbk(src), gbk(archive));
        closeFile(own);
        if (how == "pipe") {
            other->kill();
            other->wait(std::chrono::seconds(5));
        } else if (how != "self") {
            other->closeInput();
            REQUIRE(other->wait(std::chrono::seconds(10)));
        }
        REQUIRE(result == 0);
        checkWithTools(archive);
        Strings all = names(inspect(archive));
        std::sort(all.begin(), all.end());
        REQUIRE(all == ((Strings{"before1.txt", "before2.txt", "z/"})));
    });
}

TEST_CASE("progress and cancel") {
    TemporaryFolder dir;
    const std::string src = dir.file("src");
    for (std::string f : {"a.txt", "b.txt", "c.txt", "d/e.txt"}) REQUIRE(writeFile(src + "/" + f, "x"));
    const std::string archive = dir.file("a.zip");
    ZipArchiver zip;
    std::vector<int> seen;
    zip.bind(ZipArchiver::PackProgress, [&](std::int32_t p) -> std::optional<bool> {
        seen.push_back(p);
        return std::nullopt;
    });
    REQUIRE((zip.pack(gbk(src), gbk(archive))) == 1);
    REQUIRE(seen == ((std::vector<int>{20, 40, 60, 80, 100})));

    seen.clear();
    zip.bind(ZipArchiver::PackProgress, [&](std::int32_t p) -> std::optional<bool> {
        seen.push_back(p);
        return false;
    });
    REQUIRE((zip.pack(gbk(src), gbk(archive))) == 1);
    REQUIRE(seen == (std::vector<int>{20}));
    checkWithTools(archive);
    REQUIRE((names(inspect(archive)).size()) == 1);
}

