// How a pack replaces its destination: the new archive is written to a temporary file beside it
// and put in its place in one step, so the destination is always a whole archive, the old or the
// new one. Real folders; archives checked with unzip -t and Python's zipfile.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "ArchiveTestSupport.h"
#include "files/FileAccess.h"
#include "files/ZipArchiver.h"

using namespace exam;
using namespace testing;
using exam::test::eachRow;

namespace {

Strings sortedNames(const std::string& archive) {
    Strings all = entryNames(inspect(archive));
    std::sort(all.begin(), all.end());
    return all;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// examzip packs `source` onto `destination` while `folder` is mounted read-only over itself, in
// a mount namespace of that run's own, so that the mount goes with the process. Root writes into
// a folder whatever its mode, but not through a read-only mount.
Run packThroughReadOnlyMount(const std::string& folder, const std::string& source, const std::string& destination) {
    return run("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                           "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
                           "exec \"$2\" pack \"$3\" \"$4\"",
                           "sh", folder, examzip(), source, destination});
}

}  // namespace

// Every row packs src (before1.txt, before2.txt, z/after.txt) onto a destination that holds an
// old archive unless the row says otherwise, and checks the result, what the destination then
// is, and that no temporary file is left anywhere.

TEST_CASE("results") {

    struct Row {
        const char* name;
        std::string how;
        std::string destination;
        int result;
        std::string after;
    };
    const Row rows[] = {
        {"whole pack over an old archive", "", "a.zip", 1, "new"},
        {"whole pack, no destination before", "no old", "a.zip", 1, "new"},
        {"a long GBK name", "", repeated("答案", 35) + ".zip", 1, "new"},
        {"walk fails half-way at a named pipe", "pipe", "a.zip", 0, "partial"},
        {"cancelled at the first entry", "cancel", "a.zip", 1, "cancelled"},
        {"folder of the destination missing", "no old", "missing/a.zip", 0, "none"},
        {"folder of the destination not writable", "read-only folder", "ro/a.zip", 0, "old"},
        {"held by this process", "held here", "a.zip", 0, "old"},
        {"held by another instance", "held elsewhere", "a.zip", 0, "old"},
        {"destination inside the packed folder", "", "src/a.zip", 0, "partial"},
        {"destination is a symbolic link", "link", "a.zip", 1, "new"},
        {"destination is a link to nowhere", "dangling link", "a.zip", 0, "none"},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& how = row.how;
        const auto& destination = row.destination;
        const auto& result = row.result;
        const auto& after = row.after;
        const bool root = ::geteuid() == 0;

        TemporaryFolder dir;
        const std::string src = dir.file("src");
        REQUIRE(writeFile(src + "/before1.txt", "one"));
        REQUIRE(writeFile(src + "/before2.txt", "two"));
        // Files of a folder come before its subfolders, so z/ is walked last.
        if (how == "pipe") {
            REQUIRE(makeFolders(src + "/z"));
            REQUIRE(exam::test::makeNamedPipe(fsPath(src + "/z/after.txt")));
        } else {
            REQUIRE(writeFile(src + "/z/after.txt", "three"));
        }
        const std::string archive = dir.file(destination);
        const std::string folder = exam::test::utf8(fsPath(archive).parent_path());
        if (how == "read-only folder") REQUIRE(makeFolders(folder));
        REQUIRE(writeFile(dir.file("old/old.txt"), "the old answer"));
        ZipArchiver zip;
        // The file that ends up holding the archive: the link's target for a link.
        std::string target = archive;
        if (how == "link" || how == "dangling link") {
            target = dir.file("elsewhere/real.zip");
            REQUIRE(makeFolders(dir.file("elsewhere")));
            std::error_code error;
            std::filesystem::create_symlink(fsPath(target), fsPath(archive), error);
            REQUIRE(!error);
        }
        if (how != "no old" && how != "dangling link")
            REQUIRE((zip.pack(gbk(dir.file("old")), gbk(target))) == 1);
        const std::string old = readFile(target);

        FileNumber held = 0;
        if (how == "held here" || how == "held elsewhere") {
            held = openFile(gbk(archive), OpenMode::Read, ShareMode::DenyNone);
            REQUIRE(held != 0);
        }
        if (how == "read-only folder" && !root) {
            REQUIRE(::chmod(folder.c_str(), 0500) == 0);
        }
        if (how == "cancel")
            zip.bind(ZipArchiver::PackProgress, [](std::int32_t) -> std::optional<bool> { return false; });

        // Rows that pack in another process check its exit status and its printed result together.
        if (how == "held elsewhere") {
            const Run r = run(examzip(), {"pack", src, archive});
            INFO((outcome(r) + ": " + r.err));
            REQUIRE(outcome(r) == outcomeOf(result));
        } else if (how == "read-only folder" && root) {
            const Run r = packThroughReadOnlyMount(folder, src, archive);
            INFO((outcome(r) + ": " + r.err));
            REQUIRE(outcome(r) == outcomeOf(result));
        } else {
            REQUIRE((zip.pack(gbk(src), gbk(archive))) == result);
        }
        closeFile(held);
        if (how == "read-only folder" && !root) {
            REQUIRE(::chmod(folder.c_str(), 0700) == 0);
        }

        REQUIRE(temporaries(folder) == Strings());
        REQUIRE(temporaries(src) == Strings());
        REQUIRE(temporaries(exam::test::utf8(fsPath(target).parent_path())) == Strings());
        if (after == "none") {
            REQUIRE(!exists(target));
            return;
        }
        if (after == "old") {
            REQUIRE(readFile(target) == old);
            return;
        }
        const Strings names = sortedNames(target);
        const Run test = run("unzip", {"-t", "-q", target});
        if (names.empty()) {
            // The walk may meet the archive being written before any other file (the listing order
            // is the file system's): a whole archive of no entries, which unzip only warns about.
            REQUIRE(after == std::string("partial"));
            INFO((test.out + test.err));
            REQUIRE((test.exitCode == 1 && has(test.out + test.err, "zipfile is empty")));
        } else {
            REQUIRE(test.exitCode == 0);
        }
        if (after == "new") {
            REQUIRE(names == ((Strings{"before1.txt", "before2.txt", "z/", "z/after.txt"})));
            if (how == "link") REQUIRE(std::filesystem::is_symlink(fsPath(archive)));
        } else if (after == "partial" && how == "pipe") {
            REQUIRE(names == ((Strings{"before1.txt", "before2.txt", "z/"})));
        } else if (after == "partial") {
            // The archive being written fails its own entry wherever the walk meets it; what came
            // before it is kept, and the archive never holds itself.
            for (const std::string& name : names) {
                INFO(name);
                REQUIRE((name == "before1.txt" || name == "before2.txt"));
            }
        } else if (after == "cancelled") {
            REQUIRE(names.size() == 1u);
        }
    });
}

// Temporary files of killed packs are removed by the next pack of the same destination; names
// of the same look that belong to another destination, or a temporary file still open, stay.
TEST_CASE("stale temporaries are removed") {
    TemporaryFolder dir;
    REQUIRE(writeFile(dir.file("src/a.txt"), "answer"));
    const std::string name = "答案.zip";
    const Strings stale = {"." + name + ".0123abcd.part", "." + name + ".ffffffff.part"};
    const Strings kept = {"." + name + ".part",           "." + name + ".0123ABCD.part",
                              ".答案.zi.0123abcd.part",        "." + name + ".0123abcd.part.x",
                              ".other.zip.0123abcd.part",      name + ".0123abcd.part"};
    const std::string inUse = "." + name + ".89abcdef.part";
    Strings all = stale;
    all.insert(all.end(), kept.begin(), kept.end());
    all.push_back(inUse);
    for (const std::string& f : all) REQUIRE(writeFile(dir.file(f), "left by a killed pack"));
    FileNumber held = openFile(gbk(dir.file(inUse)), OpenMode::Write, ShareMode::DenyAll);
    REQUIRE(held != 0);

    ZipArchiver zip;
    REQUIRE((zip.pack(gbk(dir.file("src")), gbk(dir.file(name)))) == 1);
    closeFile(held);
    for (const std::string& f : stale) {
        INFO((f));
        REQUIRE(!exists(dir.file(f)));
    }
    Strings stay = kept;
    stay.push_back(inUse);
    for (const std::string& f : stay) {
        INFO(f);
        REQUIRE(exists(dir.file(f)));
    }
    REQUIRE((run("unzip", {"-t", "-q", dir.file(name)}).exitCode) == 0);
}

// A replaced archive keeps the mode of the one before it; a new one gets the usual mode.
TEST_CASE("permissions of the destination") {
    TemporaryFolder dir;
    REQUIRE(writeFile(dir.file("src/a.txt"), "answer"));
    const std::string archive = dir.file("a.zip");
    ZipArchiver zip;
    REQUIRE((zip.pack(gbk(dir.file("src")), gbk(archive))) == 1);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    REQUIRE(modeOf(archive) == mode_t(0666 & ~mask));

    REQUIRE((::chmod(archive.c_str(), 0640)) == 0);
    REQUIRE((zip.pack(gbk(dir.file("src")), gbk(archive))) == 1);
    REQUIRE(modeOf(archive) == mode_t(0640));
}

