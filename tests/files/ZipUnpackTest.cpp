// Unpacking archives written by other tools (Info-ZIP zip, 7z, Python's zipfile) and crafted
// damaged or hostile ones, into real temporary folders.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "ArchiveTestSupport.h"
#include "files/ZipArchiver.h"

using namespace exam;
using namespace testing;
using exam::test::eachRow;

namespace {

// The tree that every tool archives in tools_data.
void makeSourceTree(const std::string& root) {
    writeFile(root + "/top.txt", repeated("top level text\n", 300));
    std::string bin;
    for (int i = 0; i < 10240; ++i) bin += char(i * 7);
    writeFile(root + "/sub/inner.bin", bin);
    writeFile(root + "/sub/deeper/empty.txt", std::string());
}

std::string makeArchive(const std::string& tool, const std::string& dir) {
    const std::string src = dir + "/tree";
    makeSourceTree(src);
    const std::string out = dir + "/made.zip";
    Run r;
    if (tool == "zip -r") r = run("sh", {"-c", "cd '" + src + "' && zip -q -r '" + out + "' ."});
    else if (tool == "zip -0 -r") r = run("sh", {"-c", "cd '" + src + "' && zip -q -0 -r '" + out + "' ."});
    else if (tool == "zip -D -r") r = run("sh", {"-c", "cd '" + src + "' && zip -q -D -r '" + out + "' ."});
    else if (tool == "zip streamed") r = run("sh", {"-c", "cd '" + src + "' && zip -q -r -fd - . > '" + out + "'"});
    else if (tool == "7z deflate") r = run("7z", {"a", "-tzip", "-mx=9", out, src + "/*"});
    else if (tool == "7z store") r = run("7z", {"a", "-tzip", "-mx=0", out, src + "/*"});
    else r = python({"make", tool, out});
    if (r.exitCode != 0) std::fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
    return readFile(out);
}

Text target(const TemporaryFolder& dir, const std::string& name = "paper") {
    return gbk(dir.file(name));
}

}  // namespace

TEST_CASE("archives of other tools") {
    struct Row {
        const char* name;
        std::string tool;
    };
    std::vector<Row> rows;
    for (const char* t : {"zip -r", "zip -0 -r", "zip -D -r", "zip streamed", "7z deflate",
                          "7z store", "deflated", "stored", "descriptor", "nofolders",
                          "slashfile"})
        rows.push_back({t, t});
    eachRow(rows, [&](const Row& row) {
        const auto& tool = row.tool;
        TemporaryFolder dir;
        REQUIRE(!makeArchive(tool, dir.text()).empty());
        ZipArchiver zip;
        // The paper folder is always absolute; folders without their own entry are made anyway.
        REQUIRE((zip.unpack(gbk(dir.file("made.zip")), target(dir))) == 1);
        Tree got = tree(dir.file("paper"));
        if (tool == "nofolders") {
            REQUIRE(valueOf(got, "a/b/c.txt") == std::string("nested without folder entries\n"));
            REQUIRE(valueOf(got, "a/d.txt") == std::string("second\n"));
        } else if (tool == "slashfile") {
            // A name ending in "/" without folder attributes is still a folder.
            REQUIRE(valueOf(got, "plain/x.txt") == std::string("x\n"));
        } else if (tool == "deflated" || tool == "stored" || tool == "descriptor") {
            REQUIRE(valueOf(got, "top.txt") == repeated("top level text\n", 300));
            REQUIRE(valueOf(got, "sub/inner.bin").size() == 10240u);
            REQUIRE(got.count("sub/deeper/empty.txt"));
        } else {
            Tree want = tree(dir.file("tree"));
            if (tool == "zip -D -r" || tool == "zip streamed") {
                for (auto it = want.begin(); it != want.end();) {
                    it = it->first.ends_with('/') && !got.count(it->first) ? want.erase(it) : ++it;
                }
            }
            REQUIRE(got == want);
        }
    });
}

TEST_CASE("gbk names") {
    TemporaryFolder dir;
    REQUIRE(!makeArchive("gbk", dir.text()).empty());
    ZipArchiver zip;
    REQUIRE((zip.unpack(gbk(dir.file("made.zip")), target(dir))) == 1);
    REQUIRE((readFile(dir.file("paper/试卷/第一题.txt"))) == (repeated(GBK("答案").bytes(), 100)));
}

TEST_CASE("stale bytes in front") {

    struct Row {
        const char* name;
        int staleBytes;
    };
    const Row rows[] = {
        {"a whole older archive", -1},
        {"the start of an older archive", 100},
        {"a local header signature only", 32},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& staleBytes = row.staleBytes;
        TemporaryFolder dir;
        TemporaryFolder old;
        std::string older = makeArchive("deflated", old.text());
        std::string newer = makeArchive("gbk", dir.text());
        if (staleBytes >= 0) older = older.substr(0, static_cast<std::size_t>(staleBytes));
        const std::string archive = dir.file("123.zip");
        REQUIRE(writeFile(archive, older + newer));
        ZipArchiver zip;
        REQUIRE((zip.unpack(gbk(archive), target(dir))) == 1);
        Tree got = tree(dir.file("paper"));
        REQUIRE(keysOf(got) == ((Strings{"试卷/", "试卷/第一题.txt"})));
    });
}

TEST_CASE("rejected archives") {
    std::string good = [] {
        TemporaryFolder d;
    return makeArchive("deflated", d.text());
    }();
    REQUIRE(good.size() > 400u);
    std::string noName = good;
    noName[26] = 0;  // the first name length 0 and the upper size half 0
    noName[27] = 0;
    noName[24] = 0;
    noName[25] = 0;
    std::string diskTwo = good;
    diskTwo[diskTwo.size() - 22 + 4] = 1;
    struct Row {
        const char* name;
        std::string bytes;
    };
    const Row rows[] = {
        {"22-byte empty archive", (std::string("PK\x05\x06", 4) + std::string(18, '\0'))},
        {"shorter than 32 bytes", good.substr(0, 31)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"end record cut off", good.substr(0, good.size() - 10)},
        {"junk in front", (std::string("not a paper ") + good)},
        {"text file", repeated("hello, this is no archive at all, really not", 3)},
        {"first entry without a name", noName},
        {"end record on another disk", diskTwo},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& bytes = row.bytes;
        TemporaryFolder dir;
        REQUIRE(writeFile(dir.file("a.zip"), bytes));
        ZipArchiver zip;
        REQUIRE((zip.unpack(gbk(dir.file("a.zip")), target(dir))) == 0);
        Tree got = tree(dir.file("paper"));
        INFO(got.size() << " entries");
        REQUIRE(got.empty());
    });
}

TEST_CASE("absent paths") {
    TemporaryFolder dir;
    makeArchive("deflated", dir.text());
    ZipArchiver zip;
    REQUIRE((zip.unpack(Text(), target(dir))) == -1);
    REQUIRE((zip.unpack(gbk(dir.file("made.zip")), Text())) == -1);
    REQUIRE((zip.unpack(gbk(dir.file("none.zip")), target(dir))) == -1);
    REQUIRE(!exists(dir.file("paper")));
}

TEST_CASE("missing folder levels are created") {
    TemporaryFolder dir;
    makeArchive("stored", dir.text());
    ZipArchiver zip;
    // Written Windows-style with a trailing "\".
    Text folder = gbk(dir.text()) + GBK("\\考试\\2024\\123\\");
    REQUIRE((zip.unpack(gbk(dir.file("made.zip")), folder)) == 1);
    REQUIRE(isFile(dir.file("考试/2024/123/sub/inner.bin")));
}

TEST_CASE("unreadable entry stops with one") {
    TemporaryFolder dir;
    REQUIRE(!makeArchive("method12", dir.text()).empty());
    ZipArchiver zip;
    REQUIRE((zip.unpack(gbk(dir.file("made.zip")), target(dir))) == 1);
    REQUIRE(keysOf(tree(dir.file("paper"))) == (Strings{"first.txt"}));
}

TEST_CASE("read only entries and targets end writable") {
    TemporaryFolder dir;
    REQUIRE(!makeArchive("readonly", dir.text()).empty());
    const std::string locked = dir.file("paper/locked.txt");
    REQUIRE(writeFile(locked, "an older read-only file"));
    REQUIRE(::chmod(locked.c_str(), 0400) == 0);
    ZipArchiver zip;
    for (int round = 0; round < 2; ++round) {
        REQUIRE((zip.unpack(gbk(dir.file("made.zip")), target(dir))) == 1);
        REQUIRE(readFile(locked) == std::string("read only\n"));
        struct stat info {};
        REQUIRE(::stat(locked.c_str(), &info) == 0);
        REQUIRE((info.st_mode & S_IWUSR) != 0);
    }
}

TEST_CASE("replaces same names keeps others") {
    TemporaryFolder dir;
    makeArchive("deflated", dir.text());
    REQUIRE(writeFile(dir.file("paper/top.txt"), std::string(100000, 'o')));
    REQUIRE(writeFile(dir.file("paper/mine.txt"), "examinee's own"));
    REQUIRE(makeFolders(dir.file("paper/keep")));
    ZipArchiver zip;
    REQUIRE((zip.unpack(gbk(dir.file("made.zip")), target(dir))) == 1);
    Tree got = tree(dir.file("paper"));
    REQUIRE(valueOf(got, "top.txt") == repeated("top level text\n", 300));
    REQUIRE(valueOf(got, "mine.txt") == std::string("examinee's own"));
    REQUIRE(got.count("keep/"));
}

// As a restarted client lays out its paper: a file the folder holds stays byte for byte, a
// file it lacks is written, and the entries after a kept one still come out right (its data is
// passed over, not taken for the next entry's).
TEST_CASE("keeping existing files adds only what is missing") {

    struct Row {
        const char* name;
        int threads;
    };
    const Row rows[] = {
        {"one thread", 1},
        {"reading ahead", 2},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& threads = row.threads;
        TemporaryFolder dir;
        REQUIRE(writeFile(dir.file("paper/答题.txt"), std::string(300000, 'a')));
        REQUIRE(writeFile(dir.file("paper/sub/b.txt"), "paper b"));
        REQUIRE(writeFile(dir.file("paper/sub/c.txt"), std::string(70000, 'c')));
        REQUIRE(writeFile(dir.file("paper/z.txt"), "paper z"));
        ZipArchiver zip;
        zip.setThreads(unsigned(threads));
        REQUIRE((zip.pack(gbk(dir.file("paper")), gbk(dir.file("paper.zip")))) == 1);
        REQUIRE(writeFile(dir.file("work/答题.txt"), "the examinee's answer"));
        REQUIRE(writeFile(dir.file("work/sub/c.txt"), "changed"));
        REQUIRE(writeFile(dir.file("work/mine.txt"), "own file"));
        REQUIRE((zip.unpack(gbk(dir.file("paper.zip")), gbk(dir.file("work")),
                            ZipArchiver::ExistingFiles::Keep)) == 1);
        const Tree got = tree(dir.file("work"));
        REQUIRE(valueOf(got, "答题.txt") == std::string("the examinee's answer"));
        REQUIRE(valueOf(got, "sub/c.txt") == std::string("changed"));
        REQUIRE(valueOf(got, "sub/b.txt") == std::string("paper b"));
        REQUIRE(valueOf(got, "z.txt") == std::string("paper z"));
        REQUIRE(valueOf(got, "mine.txt") == std::string("own file"));
        // The default lays the paper out again over them.
        REQUIRE((zip.unpack(gbk(dir.file("paper.zip")), gbk(dir.file("work")))) == 1);
        REQUIRE(valueOf(tree(dir.file("work")), "sub/c.txt") == std::string(70000, 'c'));
    });
}

TEST_CASE("names that climb out are refused") {

    struct Row {
        const char* name;
        std::string value_;
    };
    const Row rows[] = {
        {"parent", "../evil.txt"},
        {"parent after a folder", "sub/../../evil.txt"},
        {"backslash parent", "..\\evil.txt"},
        {"backslash parent after a folder", "sub\\..\\..\\evil.txt"},
        {"only a parent", ".."},
        {"absolute", "@ABS@/evil.txt"},
        {"leading backslash", "\\@ABS@\\evil.txt"},
        {"drive letter", "C:\\evil.txt"},
        {"drive-relative", "C:evil.txt"},
        {"folder escaping", "../outside/"},
    };
    eachRow(rows, [&](const Row& row) {
        TemporaryFolder dir;
        // The target lies two levels down so that a climb has somewhere to land in the sandbox.
        const std::string folder = dir.file("exam/paper");
        const std::string abs = dir.text().substr(1);
        std::string withBackslashes = abs;
        std::replace(withBackslashes.begin(), withBackslashes.end(), '/', '\\');
        std::string name = row.value_;
        const std::size_t at = name.find("@ABS@");
        if (at != std::string::npos) {
            name.replace(at, 5, name.starts_with('\\') ? withBackslashes : dir.text());
        }
        const std::string archive = dir.file("slip.zip");
        Run r = python({"make", "slip", archive, name, "late.txt"});
        INFO(r.err);
        REQUIRE(r.exitCode == 0);
        ZipArchiver zip;
        REQUIRE((zip.unpack(gbk(archive), gbk(folder))) == 0);
        Tree all = tree(dir.text());
        all.erase("slip.zip");
        // The harmless entry before it is written; nothing else exists anywhere in the sandbox.
        REQUIRE(keysOf(all) == ((Strings{"exam/", "exam/paper/", "exam/paper/good.txt"})));
    });
}

TEST_CASE("crc mismatch fails") {
    TemporaryFolder dir;
    REQUIRE(!makeArchive("badcrc", dir.text()).empty());
    ZipArchiver zip;
    REQUIRE((zip.unpack(gbk(dir.file("made.zip")), target(dir))) == 0);
    Tree got = tree(dir.file("paper"));
    REQUIRE(got.count("ok.txt"));
    REQUIRE(!got.count("after.txt"));
}

TEST_CASE("times come from the archive") {
    TemporaryFolder dir;
    const std::string src = dir.file("src");
    REQUIRE(writeFile(src + "/old.txt", "from 2001"));
    const std::time_t when = 981173045;  // 2001-02-03 04:04:05 UTC
    const std::time_t dayLater = when + 86400;
    const utimbuf times{dayLater, when};  // access, modification
    REQUIRE(::utime((src + "/old.txt").c_str(), &times) == 0);
    // Info-ZIP writes the extended-timestamp block with modification and access times.
    REQUIRE(run("sh", {"-c", "cd '" + src + "' && zip -q ../t.zip old.txt"}).exitCode == 0);
    ZipArchiver zip;
    REQUIRE((zip.unpack(gbk(dir.file("t.zip")), target(dir))) == 1);
    struct stat out {};
    REQUIRE(::stat(dir.file("paper/old.txt").c_str(), &out) == 0);
    REQUIRE(out.st_mtime == when);
    REQUIRE(out.st_atime == dayLater);

    // Python's zipfile writes DOS times only: 2021-05-06 07:08:10 local.
    makeArchive("deflated", dir.text());
    REQUIRE((zip.unpack(gbk(dir.file("made.zip")), target(dir, "dos"))) == 1);
    struct stat dos {};
    REQUIRE(::stat(dir.file("dos/top.txt").c_str(), &dos) == 0);
    REQUIRE(dos.st_mtime == localTime(2021, 5, 6, 7, 8, 10));
}

TEST_CASE("progress and cancel") {
    TemporaryFolder dir;
    makeArchive("deflated", dir.text());  // five entries
    ZipArchiver zip;
    std::vector<int> seen;
    zip.bind(ZipArchiver::UnpackProgress, [&](std::int32_t p) -> std::optional<bool> {
        seen.push_back(p);
        return true;
    });
    REQUIRE((zip.unpack(gbk(dir.file("made.zip")), target(dir))) == 1);
    REQUIRE(seen == ((std::vector<int>{0, 20, 40, 60, 80, 100})));

    seen.clear();
    zip.bind(ZipArchiver::UnpackProgress, [&](std::int32_t p) -> std::optional<bool> {
        seen.push_back(p);
        return p < 20;
    });
    REQUIRE((zip.unpack(gbk(dir.file("made.zip")), target(dir, "cancelled"))) == 1);
    REQUIRE(seen == ((std::vector<int>{0, 20})));
    REQUIRE(keysOf(tree(dir.file("cancelled"))) == ((Strings{"sub/", "top.txt"})));
}

// Random damage to real archives: whatever happens, nothing is written outside the target.
TEST_CASE("mutated archives stay inside") {
    TemporaryFolder dir;
    const std::string src = dir.file("src");
    REQUIRE(writeFile(src + "/a.txt", repeated("answer ", 400)));
    REQUIRE(writeFile(src + "/d/b.zip", repeated("stored bytes", 20)));
    REQUIRE(writeFile(src + "/d/e/c.txt", "c"));
    REQUIRE(writeFile(src + "/f/g.txt", "g"));
    ZipArchiver zip;
    REQUIRE((zip.pack(gbk(src), gbk(dir.file("seed.zip")))) == 1);
    Strings seeds = {readFile(dir.file("seed.zip")), makeArchive("descriptor", dir.text())};
    const std::string sandbox = dir.file("sandbox");
    REQUIRE(makeFolders(sandbox));
    const std::string archive = sandbox + "/m.zip";

    Random rng(20241211);
    const int rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        std::string bytes = seeds[round % seeds.size()];
        const int edits = 1 + int(rng.bounded(8));
        for (int i = 0; i < edits; ++i) {
            const std::size_t at = rng.bounded(std::uint32_t(bytes.size()));
            switch (rng.bounded(7)) {
            case 6: {
                // Turn a name into one that climbs, in one of its two headers or both.
                static const char* const climbs[] = {"../", "/..", "C:\\", "..\\"};
                const std::size_t from = rng.bounded(2) ? bytes.find("d/e") : bytes.rfind("d/e");
                if (from != std::string::npos) bytes.replace(from, 3, climbs[rng.bounded(4)]);
                break;
            }
            case 0: bytes[at] = char(rng.bounded(256)); break;
            case 1: bytes[at] = char(bytes[at] ^ (1 << rng.bounded(8))); break;
            case 2: bytes[at] = "/\\.:"[rng.bounded(4)]; break;
            case 3: bytes.resize(std::max<std::size_t>(at, 1)); break;
            case 4: bytes.insert(at, std::string(1 + rng.bounded(4), char(rng.bounded(256)))); break;
            default: bytes[at] = char(0xFF); break;
            }
        }
        REQUIRE(writeFile(archive, bytes));
        const int result = zip.unpack(gbk(archive), gbk(sandbox + "/t/paper"));
        REQUIRE((result == 0 || result == 1));
        const Strings top = namesIn(sandbox);
        REQUIRE(top == ((Strings{"m.zip", "t"})));
        const Strings middle = namesIn(sandbox + "/t");
        REQUIRE(middle == (Strings{"paper"}));
        std::filesystem::remove_all(fsPath(sandbox + "/t"));
    }
    REQUIRE(namesIn(dir.text()) == ((Strings{"made.zip", "sandbox", "seed.zip", "src", "tree"})));
}

