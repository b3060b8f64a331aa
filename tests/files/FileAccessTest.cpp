// The numbered file layer on real files: open modes, share modes, positions, failures as results.
#include "TestSupport.h"

#include <sys/stat.h>

#include "ArchiveTestSupport.h"
#include "files/FileAccess.h"

using namespace exam;
using exam::test::eachRow;
using testing::TemporaryFolder;
using testing::gbk;
using testing::readFile;
using testing::writeFile;

TEST_CASE("open modes") {

    struct Row {
        const char* name;
        OpenMode mode;
        bool exists;
        bool opens;
        std::string afterWrite;
        std::string read;
    };
    const Row rows[] = {
        // An existing file holds "abcdef".
        {"Read, exists", OpenMode::Read, true, true, std::string("abcdef"), std::string("abcdef")},
        {"Read, missing", OpenMode::Read, false, false, std::string(), std::string()},
        {"Write, exists", OpenMode::Write, true, true, std::string("XYcdef"), std::string()},
        {"Write, missing", OpenMode::Write, false, false, std::string(), std::string()},
        {"ReadWrite, exists", OpenMode::ReadWrite, true, true, std::string("XYcdef"), std::string("abcdef")},
        {"ReadWrite, missing", OpenMode::ReadWrite, false, false, std::string(), std::string()},
        {"CreateWrite, exists", OpenMode::CreateWrite, true, true, std::string("XY"), std::string()},
        {"CreateWrite, missing", OpenMode::CreateWrite, false, true, std::string("XY"), std::string()},
        {"OpenOrCreateWrite, exists", OpenMode::OpenOrCreateWrite, true, true, std::string("XYcdef"), std::string()},
        {"OpenOrCreateWrite, missing", OpenMode::OpenOrCreateWrite, false, true, std::string("XY"), std::string()},
        {"OpenOrCreateReadWrite, exists", OpenMode::OpenOrCreateReadWrite, true, true, std::string("XYcdef"), std::string("abcdef")},
        {"OpenOrCreateReadWrite, missing", OpenMode::OpenOrCreateReadWrite, false, true, std::string("XY"), std::string()},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& mode = row.mode;
        const auto& exists = row.exists;
        const auto& opens = row.opens;
        const auto& afterWrite = row.afterWrite;
        const auto& read = row.read;
        TemporaryFolder dir;
        const std::string path = dir.file("f.bin");
        if (exists) REQUIRE(writeFile(path, "abcdef"));

        FileNumber f = openFile(gbk(path), mode, ShareMode::DenyNone);
        REQUIRE((f != 0) == opens);
        REQUIRE(testing::exists(path) == (exists || opens));
        if (!opens) return;
        REQUIRE(((readBytes(f, 100))) == read);
        REQUIRE(seekToStart(f));
        bool writable = mode != OpenMode::Read;
        REQUIRE(writeBytes(f, "XY") == writable);
        closeFile(f);
        REQUIRE(readFile(path) == (writable ? afterWrite : std::string("abcdef")));
    });
}

TEST_CASE("rejected arguments") {

    struct Row {
        const char* name;
        std::string file;
        int mode;
        int share;
    };
    const Row rows[] = {
        {"mode 0", "f", 0, 1},
        {"mode 7", "f", 7, 1},
        {"share 0", "f", 5, 0},
        {"share 5", "f", 5, 5},
        {"empty path", "", 5, 1},
        {"a folder", ".", 1, 1},
        // Writing into a pipe would block the whole client once nobody reads it.
        {"a named pipe", "pipe", 5, 1},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& name = row.file;
        const auto& mode = row.mode;
        const auto& share = row.share;
        TemporaryFolder dir;
        Text path = name.empty() ? Text() : gbk(dir.file(name));
        if (name == "pipe") {
            if (!exam::test::kLinux) return;
            REQUIRE(exam::test::makeNamedPipe(testing::fsPath(dir.file(name))));
        }
        REQUIRE((openFile(path, OpenMode(mode), ShareMode(share))) == FileNumber(0));
        if (name == "f") REQUIRE(!testing::exists(dir.file("f")));
    });
}

TEST_CASE("missing folder is never created") {
    TemporaryFolder dir;
    const std::string path = dir.file("missing/f.bin");
    FileNumber f = openFile(gbk(path), OpenMode::OpenOrCreateWrite, ShareMode::DenyNone);
    REQUIRE(f == FileNumber(0));
    REQUIRE(!seekToEnd(f));
    REQUIRE(!writeBytes(f, "lost"));
    closeFile(f);
    REQUIRE(!testing::exists(dir.file("missing")));
    REQUIRE((fileSize(gbk(path))) == -1);
}

TEST_CASE("write overwrites at position and appends after seek to end") {
    TemporaryFolder dir;
    const std::string path = dir.file("paper.zip");
    REQUIRE(writeFile(path, "0123456789"));
    FileNumber f = openFile(gbk(path), OpenMode::OpenOrCreateWrite, ShareMode::DenyNone);
    REQUIRE(f != 0);
    REQUIRE(writeBytes(f, {"ab", "", std::string_view("c\0d", 3)}));
    REQUIRE(seekToEnd(f));
    REQUIRE(writeBytes(f, "END"));
    closeFile(f);
    REQUIRE(readFile(path) == std::string("abc\0d56789END", 13));

    // Pieces of 10, 1 and 7 bytes appended by separate opens, as the paper arrives.
    const std::string paper = dir.file("pieces.zip");
    for (std::string piece : {std::string(10, 'a'), std::string(1, 'b'), std::string(7, 'c')}) {
        FileNumber g = openFile(gbk(paper), OpenMode::OpenOrCreateWrite, ShareMode::DenyNone);
        seekToEnd(g);
        writeBytes(g, piece);
        closeFile(g);
    }
    REQUIRE(readFile(paper) == (std::string(10, 'a') + "b" + std::string(7, 'c')));
    REQUIRE((fileSize(gbk(paper))) == 18);
}

TEST_CASE("read counts") {

    struct Row {
        const char* name;
        std::string contents;
        int count;
        std::string expected;
    };
    const Row rows[] = {
        {"whole file by fileSize", std::string("answer"), -2, std::string("answer")},
        {"more than the file", std::string("answer"), 1000, std::string("answer")},
        {"fewer", std::string("answer"), 3, std::string("ans")},
        {"zero", std::string("answer"), 0, std::string()},
        {"minus one", std::string("answer"), -1, std::string()},
        {"empty file", std::string(), -2, std::string()},
        {"zero bytes inside", std::string("a\0b", 3), -2, std::string("a\0b", 3)},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& contents = row.contents;
        const auto& count = row.count;
        const auto& expected = row.expected;
        TemporaryFolder dir;
        const std::string path = dir.file("a.zip");
        REQUIRE(writeFile(path, contents));
        FileNumber f = openFile(gbk(path), OpenMode::Read, ShareMode::DenyNone);
        REQUIRE(f != 0);
        REQUIRE((fileSize(gbk(path))) == contents.size());
        REQUIRE(seekToStart(f));
        Bytes got = readBytes(f, count == -2 ? fileSize(gbk(path)) : count);
        REQUIRE((got) == expected);
        closeFile(f);
    });
}

TEST_CASE("closed and zero numbers do nothing") {
    TemporaryFolder dir;
    const std::string path = dir.file("a.txt");
    REQUIRE(writeFile(path, "kept"));
    FileNumber f = openFile(gbk(path), OpenMode::ReadWrite, ShareMode::DenyNone);
    REQUIRE(f != 0);
    closeFile(f);
    closeFile(f);
    for (FileNumber n : {f, FileNumber(0)}) {
        REQUIRE(!seekToStart(n));
        REQUIRE(!seekToEnd(n));
        REQUIRE(readBytes(n, 10).empty());
        REQUIRE(!writeBytes(n, "x"));
    }
    REQUIRE(readFile(path) == std::string("kept"));
    // A number is never handed out twice.
    FileNumber g = openFile(gbk(path), OpenMode::Read, ShareMode::DenyNone);
    REQUIRE((g != 0 && g != f));
    closeFile(g);
}

TEST_CASE("share modes") {
    using M = OpenMode;
    using S = ShareMode;
    struct Row {
        const char* name;
        OpenMode firstMode;
        ShareMode firstShare;
        OpenMode secondMode;
        ShareMode secondShare;
        bool secondOpens;
    };
    const Row rows[] = {
        {"writer and reader, both DenyNone", M::OpenOrCreateWrite, S::DenyNone, M::Read, S::DenyNone, true},
        {"DenyWrite reader, second reader", M::Read, S::DenyWrite, M::Read, S::DenyNone, true},
        {"DenyWrite reader, second writer", M::Read, S::DenyWrite, M::Write, S::DenyNone, false},
        {"DenyRead writer, second writer", M::Write, S::DenyRead, M::Write, S::DenyNone, true},
        {"DenyRead writer, second reader", M::Write, S::DenyRead, M::Read, S::DenyNone, false},
        {"DenyAll, second reader", M::Read, S::DenyAll, M::Read, S::DenyNone, false},
        {"reader, second denies reading", M::Read, S::DenyNone, M::Write, S::DenyRead, false},
        {"writer, second reader denying writes", M::Write, S::DenyNone, M::Read, S::DenyWrite, false},
        {"reader, second writer with no sharing", M::Read, S::DenyNone, M::CreateWrite, S::DenyAll, false},
        {"reader, second reader denying writes", M::Read, S::DenyNone, M::Read, S::DenyWrite, true},
    };
    eachRow(rows, [&](const Row& row) {
        const auto& firstMode = row.firstMode;
        const auto& firstShare = row.firstShare;
        const auto& secondMode = row.secondMode;
        const auto& secondShare = row.secondShare;
        const auto& secondOpens = row.secondOpens;
        TemporaryFolder dir;
        const std::string path = dir.file("shared.bin");
        REQUIRE(writeFile(path, "shared"));
        FileNumber first = openFile(gbk(path), firstMode, firstShare);
        REQUIRE(first != 0);
        FileNumber second = openFile(gbk(path), secondMode, secondShare);
        REQUIRE((second != 0) == secondOpens);
        closeFile(second);
        closeFile(first);
        // Once both are closed nothing stands in the way.
        FileNumber again = openFile(gbk(path), secondMode, secondShare);
        REQUIRE(again != 0);
        closeFile(again);
    });
}

TEST_CASE("refused create write keeps contents") {
    TemporaryFolder dir;
    const std::string path = dir.file("answer.zip");
    REQUIRE(writeFile(path, "old archive"));
    FileNumber reader = openFile(gbk(path), OpenMode::Read, ShareMode::DenyWrite);
    REQUIRE(reader != 0);
    REQUIRE((openFile(gbk(path), OpenMode::CreateWrite, ShareMode::DenyAll)) == FileNumber(0));
    closeFile(reader);
    REQUIRE(readFile(path) == std::string("old archive"));
}

TEST_CASE("gbk and backslash paths") {
    TemporaryFolder dir;
    REQUIRE(testing::makeFolders(dir.file("考试")));
    // The path is written Windows-style, with "\" separators, in GBK.
    Text path = gbk(exam::test::utf8(dir.path())) + GBK("\\考试\\答案.txt");
    FileNumber f = openFile(path, OpenMode::CreateWrite, ShareMode::DenyNone);
    REQUIRE(f != 0);
    REQUIRE(writeBytes(f, "gbk"));
    closeFile(f);
    REQUIRE((readFile(dir.file("考试/答案.txt"))) == std::string("gbk"));
    REQUIRE(fileSize(path) == 3);
    // 0x5C as a GBK second byte is part of a character, not a separator.
    const Text tricky = GBK("乗");  // GBK 81 5C
    REQUIRE(exam::test::hex(tricky.bytes()) == "81 5c");
    FileNumber g = openFile(gbk(exam::test::utf8(dir.path())) + GBK("\\") + tricky, OpenMode::CreateWrite,
                            ShareMode::DenyNone);
    REQUIRE(g != 0);
    closeFile(g);
    REQUIRE(testing::exists(dir.file("乗")));
}

