// Packing on several threads: the archive is the same byte for byte whatever the thread count,
// a large file of many pieces is one sound deflate stream for every independent reader, a file
// that grows while it is read still fails its entry, and a cancel in the middle keeps exactly the
// entries up to the event and leaves no thread behind.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "ArchiveTestSupport.h"
#include "files/ZipArchiver.h"

using namespace exam;
using namespace testing;
using exam::test::eachRow;

namespace {

constexpr long long MiB = 1024 * 1024;

// Every reader we have agrees that the archive is sound.
void checkWithTools(const std::string& archive) {
    Run unzip = run("unzip", {"-t", "-q", archive}, 120000);
    INFO((unzip.out + unzip.err));
    REQUIRE(unzip.exitCode == 0);
    Run sevenZip = run("7z", {"t", archive}, 120000);
    INFO((sevenZip.out + sevenZip.err));
    REQUIRE((sevenZip.exitCode == 0 && has(sevenZip.out, "Everything is Ok")));
    nlohmann::json z = inspect(archive);
    INFO("zipfile testzip failed");
    REQUIRE((z.contains("testzip") && z["testzip"].is_null()));
}

// The raw names, byte for byte (they are ASCII here).
Strings names(const std::string& archive) {
    Strings all;
    for (const nlohmann::json& v : entries(inspect(archive))) {
        all.push_back(exam::test::fromHex(v["name"].get<std::string>()));
    }
    return all;
}

int threadsOfThisProcess() { return static_cast<int>(namesIn("/proc/self/task").size()); }

// Words and random bytes, so that deflate has both matches to find and data it can't shrink.
std::string mixedData(Random& random, std::size_t size) {
    static const Strings words = {"answer ", "exam ", "matrix ", "proof ",
                                  "integral ", "thread ", "\n", "of ", "the "};
    std::string data;
    data.reserve(size + 16);
    while (data.size() < size) {
        if (random.bounded(4) == 0) {
            for (int i = 0; i < 64; ++i) data += char(random.bounded(256));
        } else {
            for (int i = 0; i < 16; ++i) data += words[random.bounded(std::uint32_t(words.size()))];
        }
    }
    data.resize(size);
    return data;
}

// Writes `size` bytes: mostly a hole of zeros, with mixed data laid over every boundary of the
// 1 MiB pieces the pack reads, so that deflate's window reaches across them.
bool writeLargeFile(const std::string& path, long long size, std::uint32_t seed) {
    Random random(seed);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, size) == 0;
    for (long long boundary = MiB; ok && boundary < size; boundary += 3 * MiB) {
        const std::string data = mixedData(random, 256 * 1024);
        ok = ::pwrite(fd, data.data(), data.size(), boundary - 100 * 1024) ==
             static_cast<ssize_t>(data.size());
    }
    return ::close(fd) == 0 && ok;
}

// The archive with the bytes that depend on when it was packed set to zero: a folder entry's
// times (the moment it is written) and every file's access time (moved by the pack's own reads
// on some file systems).
std::string withoutMomentaryTimes(std::string zip) {
    auto u16 = [&](std::size_t at) { return u16At(zip, at); };
    auto u32 = [&](std::size_t at) { return u32At(zip, at); };
    auto clear = [&](std::size_t at, std::size_t n) { zip.replace(at, n, std::string(n, '\0')); };
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) return zip;
    std::size_t central = u32(end + 16);
    for (int i = u16(end + 10); i > 0; --i) {
        const int nameLength = u16(central + 28);
        const std::size_t local = u32(central + 42);
        const int localNameLength = u16(local + 26);
        const std::size_t localTimes = local + 30 + localNameLength + 5;
        if (zip.at(central + 46 + nameLength - 1) == '/') {
            clear(central + 12, 4);
            clear(central + 46 + nameLength + 5, 4);
            clear(local + 10, 4);
            clear(localTimes, 12);
        } else {
            clear(localTimes + 4, 4);
        }
        central += 46 + nameLength + u16(central + 30) + u16(central + 32);
    }
    return zip;
}

std::int32_t pack(const std::string& src, const std::string& archive, unsigned threads,
                  ZipArchiver::ProgressHandler handler = {}) {
    ZipArchiver zip;
    zip.setThreads(threads);
    zip.bind(ZipArchiver::PackProgress, std::move(handler));
    return zip.pack(gbk(src), gbk(archive));
}

}  // namespace

TEST_CASE("same archive on any thread count") {
    TemporaryFolder dir;
    const std::string src = dir.file("src");
    Random random(7);
    for (int i = 0; i < 40; ++i)
        REQUIRE(writeFile(src + "/small" + std::to_string(i) + ".txt",
                          mixedData(random, 100 + random.bounded(20000))));
    REQUIRE(writeFile(src + "/pieces.doc", mixedData(random, 3 * MiB + 12345)));
    REQUIRE(writeFile(src + "/stored.zip", mixedData(random, MiB + 777)));
    REQUIRE(writeFile(src + "/empty.txt", std::string()));
    REQUIRE(writeFile(src + "/sub/deeper/x.txt", mixedData(random, 5000)));
    REQUIRE(makeFolders(src + "/sub/empty"));

    std::string first;
    for (unsigned threads : {1u, 2u, 8u}) {
        const std::string archive = dir.file("a" + std::to_string(threads) + ".zip");
        REQUIRE(pack(src, archive, threads) == 1);
        const std::string bytes = withoutMomentaryTimes(readFile(archive));
        if (first.empty()) {
            checkWithTools(archive);
            REQUIRE(names(archive).size() == 47u);
            first = bytes;
        } else {
            INFO(threads << " threads");
            REQUIRE(bytes == first);
        }
    }
}

TEST_CASE("large file read by every tool") {
    TemporaryFolder dir;
    const std::string src = dir.file("src");
    REQUIRE(makeFolders(src));
    REQUIRE(writeFile(src + "/note.txt", "before the large one"));
    const std::string large = src + "/video.raw";
    REQUIRE(writeLargeFile(large, 200 * MiB + 4321, 11));
    const std::string archive = dir.file("a.zip");
    REQUIRE(pack(src, archive, 0) == 1);
    checkWithTools(archive);
    nlohmann::json entry = entries(inspect(archive))[1];
    REQUIRE(static_cast<long long>(entry["size"].get<double>()) == 200 * MiB + 4321);
    REQUIRE((entry["method"].get<long long>()) == 8);
    // What comes out is the file, byte for byte.
    Run same = run("sh", {"-c", "unzip -p \"$0\" video.raw | cmp - \"$1\"", archive, large}, 120000);
    INFO((same.out + same.err));
    REQUIRE(same.exitCode == 0);
}

// Only a few pieces are read ahead of the archive, so the event of the first entry comes while
// the large file behind it is still being read: the handler makes it grow then, every time.
TEST_CASE("file growing while read ends the walk") {

    struct Row {
        const char* name;
        unsigned threads;
    };
    const Row rows[] = {
        {"one thread", 1u},
        {"two threads", 2u},
        {"eight threads", 8u},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& threads = row.threads;
        TemporaryFolder dir;
        const std::string src = dir.file("src");
        REQUIRE(writeFile(src + "/a.txt", "first"));
        // In a subfolder, so that it comes after a.txt and s/.
        const std::string growing = src + "/s/large.bin";
        REQUIRE(makeFolders(src + "/s"));
        REQUIRE(writeLargeFile(growing, 40 * MiB, 3));
        const std::string archive = dir.file("a.zip");
        const int threadsBefore = threadsOfThisProcess();
        int events = 0;
        const std::int32_t result = pack(src, archive, threads, [&](std::int32_t) -> std::optional<bool> {
            if (++events == 1) {
                const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (fd >= 0) {
                    [[maybe_unused]] const ssize_t n = ::write(fd, "more", 4);
                    ::close(fd);
                }
            }
            return std::nullopt;
        });
        REQUIRE(result == 0);
        REQUIRE(events == 2);
        checkWithTools(archive);
        REQUIRE(names(archive) == ((Strings{"a.txt", "s/"})));
        REQUIRE(threadsOfThisProcess() == threadsBefore);
    });
}

TEST_CASE("cancel in the middle joins every thread") {

    struct Row {
        const char* name;
        int cancelAt;
    };
    const Row rows[] = {
        {"first event", 1},
        {"middle", 17},
        {"last but one", 33},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& cancelAt = row.cancelAt;
        TemporaryFolder dir;
        const std::string src = dir.file("src");
        Random random(5);
        for (int i = 0; i < 15; ++i)
            REQUIRE(writeFile(src + "/f" + std::to_string(i) + ".txt", mixedData(random, 30000)));
        REQUIRE(writeLargeFile(src + "/large.bin", 9 * MiB, 9));
        for (int i = 0; i < 15; ++i)
            REQUIRE(writeFile(src + "/d/g" + std::to_string(i) + ".txt", mixedData(random, 30000)));
        REQUIRE(writeFile(src + "/d/e/h.txt", mixedData(random, 30000)));
        const std::string whole = dir.file("whole.zip");
        REQUIRE(pack(src, whole, 4) == 1);
        const Strings all = names(whole);
        REQUIRE(all.size() == 34);

        const std::string archive = dir.file("a.zip");
        const int threadsBefore = threadsOfThisProcess();
        int events = 0;
        int threadsDuring = 0;
        const std::int32_t result = pack(src, archive, 4, [&](std::int32_t) -> std::optional<bool> {
            threadsDuring = std::max(threadsDuring, threadsOfThisProcess());
            return ++events < cancelAt;
        });
        REQUIRE(result == 1);
        REQUIRE(events == cancelAt);
        checkWithTools(archive);
        REQUIRE(names(archive) == Strings(all.begin(), all.begin() + cancelAt));
        REQUIRE(threadsDuring > threadsBefore);  // the compression did run on threads of its own
        REQUIRE(threadsOfThisProcess() == threadsBefore);
    });
}

