// Unpacking with the archive read and inflated ahead on a second thread: the effects are those
// of a plain walk in archive order, whatever the thread count. Archives come from Python's
// zipfile, which also writes the files they hold, to compare against.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "ArchiveTestSupport.h"
#include "files/ZipArchiver.h"

using namespace exam;
using namespace testing;
using exam::test::eachRow;

namespace {

// make.py OUT SRC KIND: the archive OUT and its files below SRC. "many": 120 small deflated
// entries f000..f119 in three folders, 10 MB in all, more than the reader may run ahead; "badcrc", "method" and "climb" spoil entry f060 (its
// CRC-32, its method in both headers, its name); "large": a 6 MiB deflated entry, a 5 MiB
// stored one and a small one.
const char* const MakeScript = R"(
import os, random, sys, zipfile
out, src, kind = sys.argv[1:4]
rng = random.Random(11)
words = [b"answer", b"exam", b"matrix", b"proof", b"lemma", b"value", b"\xe7\xad\x94\xe6\xa1\x88"]
base = b" ".join(rng.choice(words) for _ in range(200000))
def text(n):
    start = rng.randrange(len(base) // 2)
    return (base[start:] * (n // (len(base) // 2) + 1))[:n]
def put(z, name, data, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, (2021, 5, 6, 7, 8, 10))
    info.compress_type = method
    z.writestr(info, data)
    if not name.startswith(".."):
        os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
        open(os.path.join(src, name), "wb").write(data)
with zipfile.ZipFile(out, "w") as z:
    if kind == "large":
        put(z, "big/deflated.txt", text(6 << 20))
        put(z, "big/stored.bin", rng.randbytes(5 << 20), zipfile.ZIP_STORED)
        put(z, "small.txt", text(3000))
    else:
        for i in range(120):
            name = "d%d/f%03d.txt" % (i % 3, i)
            if i == 60 and kind == "climb":
                name = "../f060.txt"
            put(z, name, text(40000 + 700 * i))
data = bytearray(open(out, "rb").read())
name = b"d0/f060.txt"
local, central = data.find(name) - 30, data.rfind(name) - 46
if kind == "badcrc":
    for crc in (local + 14, central + 16):
        data[crc] ^= 0x55
if kind == "method":
    for method in (local + 8, central + 10):
        data[method] = 12
open(out, "wb").write(bytes(data))
)";

struct Made {
    std::string archive;
    std::string src;
};

Made makeArchive(const TemporaryFolder& dir, const std::string& kind) {
    const std::string script = dir.file("make.py");
    writeFile(script, MakeScript);
    Made made {dir.file(kind + ".zip"), dir.file("src")};
    Run r = run("python3", {script, made.archive, made.src, kind});
    if (r.exitCode != 0) std::fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
    return made;
}

int threadsOfThisProcess() { return static_cast<int>(namesIn("/proc/self/task").size()); }

std::string smallName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d/f%03d.txt", i % 3, i);
    return name;
}

}  // namespace

// Entries 0..59 are written exactly, entry 60 as the walk leaves it, none after it, for one
// thread and for two alike.
TEST_CASE("first failing entry ends the unpack") {

    struct Row {
        const char* name;
        std::string kind;
        int result;
        bool failedEntryLeft;
    };
    const Row rows[] = {
        {"none fails", "many", 1, true},
        {"bad CRC", "badcrc", 0, true},
        {"unreadable method", "method", 1, false},
        {"climbing name", "climb", 0, false},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& kind = row.kind;
        const auto& result = row.result;
        const auto& failedEntryLeft = row.failedEntryLeft;
        TemporaryFolder dir;
        const Made made = makeArchive(dir, kind);
        Tree trees[2];
        for (unsigned threads : {1u, 2u}) {
            const std::string folder = dir.file("exam/paper" + std::to_string(threads));
            ZipArchiver zip;
            zip.setThreads(threads);
            REQUIRE((zip.unpack(gbk(made.archive), gbk(folder))) == result);
            Tree& got = trees[threads - 1];
            got = tree(folder);
            for (int i = 0; i < 120; ++i) {
                const std::string name = smallName(i);
                if (i < 60 || kind == "many") {
                    REQUIRE(valueOf(got, name) == readFile(made.src + "/" + name));
                } else if (i > 60) {
                    INFO(name);
                    REQUIRE(!got.count(name));
                }
            }
            REQUIRE((got.count(smallName(60)) == 1) == failedEntryLeft);
        }
        REQUIRE(trees[0] == trees[1]);
        REQUIRE(!exists(dir.file("exam/f060.txt")));
    });
}

// A handler returning false at the event after entry 60 (50 percent) stops the unpack there:
// 1, nothing after that entry, and the reading thread gone when unpack returns.
TEST_CASE("cancel stops at the event") {
    TemporaryFolder dir;
    const Made made = makeArchive(dir, "many");
    const int threadsBefore = threadsOfThisProcess();
    for (unsigned threads : {1u, 2u}) {
        ZipArchiver zip;
        zip.setThreads(threads);
        std::vector<int> seen;
        int threadsDuring = 0;
        zip.bind(ZipArchiver::UnpackProgress, [&](std::int32_t percent) -> std::optional<bool> {
            seen.push_back(percent);
            threadsDuring = std::max(threadsDuring, threadsOfThisProcess());
            return percent < 50;
        });
        const std::string folder = dir.file("paper" + std::to_string(threads));
        REQUIRE((zip.unpack(gbk(made.archive), gbk(folder))) == 1);
        REQUIRE(threadsOfThisProcess() == threadsBefore);
        REQUIRE(threadsDuring == (threadsBefore + int(threads) - 1));
        REQUIRE(seen.size() == 61u);
        REQUIRE(seen.back() == 50);
        const Tree got = tree(folder);
        REQUIRE((got.size() - 3) == 61u);  // the files and their three folders
        for (int i = 0; i <= 60; ++i) REQUIRE(got.count(smallName(i)));
    }
}

// Entries larger than one piece, deflated and stored, come out byte for byte.
TEST_CASE("large entries round trip") {
    TemporaryFolder dir;
    const Made made = makeArchive(dir, "large");
    const Tree want = tree(made.src);
    REQUIRE(valueOf(want, "big/deflated.txt").size() == (6u << 20));
    for (unsigned threads : {1u, 2u}) {
        ZipArchiver zip;
        zip.setThreads(threads);
        const std::string folder = dir.file("paper" + std::to_string(threads));
        REQUIRE((zip.unpack(gbk(made.archive), gbk(folder))) == 1);
        REQUIRE(tree(folder) == want);
        struct stat info {};
        REQUIRE(::stat((folder + "/big/stored.bin").c_str(), &info) == 0);
        REQUIRE(info.st_mtime == localTime(2021, 5, 6, 7, 8, 10));
    }
}

