// The file layer on Windows (FileSystemWin32.cpp): Windows' own share modes between handles of
// this process and of the numbered file layer, Chinese names through the W functions, the
// attributes and times the archive takes, and the durable replace.
#include <doctest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "Win32TestSupport.h"
#include "core/Text.h"
#include "files/FileAccess.h"
#include "files/FileSystem.h"

namespace fs = exam::fs;
using exam::Text;
using exam::test::TemporaryFolder;
using File = fs::File;

namespace {

// Under Wine, Unix decides what a read-only attribute keeps out, and root passes every such test.
// Wine shows the Unix user of the process as the value of USERNAME.
bool runningAsRootUnderWine() {
    wchar_t user[64] = {};
    GetEnvironmentVariableW(L"USERNAME", user, 64);
    return exam::test::underWine() && std::wstring_view(user) == L"root";
}

std::unique_ptr<File> open(const std::string& path, File::Access access, File::Share share,
                           File::Creation creation = File::Creation::OpenAlways) {
    return File::open(path, access, creation, share);
}

}  // namespace

TEST_CASE("native paths") {
    CHECK(fs::nativePath(Text("D:/exam\\123/a.doc")) == "D:\\exam\\123\\a.doc");
    // The second byte of 乗 is 0x5C: converted first, it is never taken for a separator.
    CHECK(fs::nativePath(Text::fromUtf8("D:\\乗\\b")) == "D:\\乗\\b");
    CHECK(fs::textFromNative("考试\\a") == Text::fromUtf8("考试\\a"));
    CHECK(fs::separator() == '\\');
    CHECK(fs::joinPath("C:\\", "a") == "C:\\a");
    CHECK(fs::joinPath("C:\\x", "a") == "C:\\x\\a");
    CHECK(fs::isAbsolute("C:\\x"));
    CHECK(fs::isAbsolute("\\\\server\\share\\x"));
    CHECK_FALSE(fs::isAbsolute("x\\y"));
}

// Each row: a first handle is open with its access and share flags; a second open asks for its
// own. Windows grants the second when each allows what the other does.
TEST_CASE("share modes between two handles, as Windows decides them") {
    TemporaryFolder folder;
    const std::string path = folder / "答案.txt";
    REQUIRE(exam::test::writeFile(path, "abc"));
    struct Row {
        const char* name;
        File::Access firstAccess;
        File::Share firstShare;
        File::Access secondAccess;
        File::Share secondShare;
        bool granted;
    };
    const Row rows[] = {
        {"a writer and a reader sharing everything", File::Write, File::ShareReadWrite, File::Read,
         File::ShareReadWrite, true},
        {"the archive writer keeps a reader out", File::Write, File::ShareNone, File::Read,
         File::ShareReadWrite, false},
        {"the archive writer keeps a writer out", File::Write, File::ShareNone, File::Write,
         File::ShareReadWrite, false},
        {"a packer's read (others may read) against a writer", File::Write, File::ShareReadWrite,
         File::Read, File::ShareRead, false},
        {"two packers' reads", File::Read, File::ShareRead, File::Read, File::ShareRead, true},
        {"a reader that lets others read keeps a writer out", File::Read, File::ShareRead,
         File::Write, File::ShareReadWrite, false},
        {"deny read: a second writer may come", File::Write, File::ShareWrite, File::Write,
         File::ShareReadWrite, true},
        {"deny read: no reader", File::Write, File::ShareWrite, File::Read, File::ShareReadWrite,
         false},
        {"a second opener that shares nothing meets a reader", File::Read, File::ShareReadWrite,
         File::Read, File::ShareNone, false},
    };
    for (const Row& row : rows) {
        CAPTURE(row.name);
        auto first = open(path, row.firstAccess, row.firstShare);
        REQUIRE(first);
        auto second = open(path, row.secondAccess, row.secondShare);
        CHECK((second != nullptr) == row.granted);
        if (!second) CHECK(fs::lastErrorText().find("(error 32)") != std::string::npos);
    }
}

TEST_CASE("the numbered file layer on Windows' share modes") {
    TemporaryFolder folder;
    const Text path = Text::fromUtf8(folder / "试卷.zip");
    const exam::FileNumber writer =
        exam::openFile(path, exam::OpenMode::OpenOrCreateWrite, exam::ShareMode::DenyNone);
    REQUIRE(writer != 0);
    CHECK(exam::writeBytes(writer, "PK"));
    const exam::FileNumber reader = exam::openFile(path, exam::OpenMode::Read, exam::ShareMode::DenyNone);
    CHECK(reader != 0);
    CHECK(exam::readBytes(reader, 10) == "PK");
    CHECK(exam::openFile(path, exam::OpenMode::Read, exam::ShareMode::DenyAll) == 0);
    exam::closeFile(reader);
    exam::closeFile(writer);
    CHECK(exam::fileSize(path) == 2);
    CHECK(exam::fileSize(Text::fromUtf8(folder / "没有.zip")) == -1);
}

TEST_CASE("a refused CreateAlways leaves the file as it was") {
    TemporaryFolder folder;
    const std::string path = folder / "a.txt";
    REQUIRE(exam::test::writeFile(path, "keep"));
    auto reader = open(path, File::Read, File::ShareRead);
    REQUIRE(reader);
    CHECK_FALSE(File::open(path, File::Write, File::Creation::CreateAlways, File::ShareNone));
    reader.reset();
    CHECK(exam::test::readFile(path) == "keep");
    CHECK_FALSE(File::open(path, File::Write, File::Creation::CreateNew, File::ShareNone));
}

TEST_CASE("devices are not files") {
    CHECK_FALSE(File::open("NUL", File::Write, File::Creation::OpenExisting, File::ShareReadWrite));
    CHECK_FALSE(File::open("CON", File::Read, File::Creation::OpenExisting, File::ShareReadWrite));
    TemporaryFolder folder;
    CHECK_FALSE(File::open(folder.path(), File::Read, File::Creation::OpenExisting,
                           File::ShareReadWrite));
}

TEST_CASE("positions: each file keeps its own, positioned calls move it not") {
    TemporaryFolder folder;
    const std::string path = folder / "p.bin";
    auto file = File::open(path, File::ReadWrite, File::Creation::CreateAlways, File::ShareNone);
    REQUIRE(file);
    CHECK(file->writeAll("0123456789", 10));
    CHECK(file->seek(0, File::From::Current) == 10u);
    CHECK(file->writeAt(2, "ab", 2));
    CHECK(file->seek(0, File::From::Current) == 10u);
    char buffer[16] = {};
    CHECK(file->readAt(0, buffer, 16) == 10);
    CHECK(std::string(buffer, 10) == "01ab456789");
    CHECK(file->readAt(100, buffer, 4) == 0);
    CHECK(file->seek(-3, File::From::End) == 7u);
    CHECK(file->read(buffer, 16) == 3);
    CHECK(file->read(buffer, 16) == 0);
    CHECK_FALSE(file->seek(-11, File::From::End).has_value());
    CHECK(file->seek(0, File::From::Current) == 10u);
    CHECK(file->sync());
}

TEST_CASE("folders: Chinese names, every missing level, listings") {
    TemporaryFolder folder;
    const std::string deep = folder / "考试\\2026年\\第一场";
    CHECK(fs::makeFolders(deep));
    CHECK(fs::status(deep)->isFolder);
    CHECK(fs::makeFolders(deep + "\\"));
    REQUIRE(exam::test::writeFile(deep + "\\答案一.txt", "1"));
    REQUIRE(exam::test::writeFile(deep + "\\答案二.txt", "22"));
    REQUIRE(CreateDirectoryW(exam::utf8ToUtf16(deep + "\\图片").c_str(), nullptr));
    auto names = fs::listFolder(deep);
    REQUIRE(names);
    std::sort(names->begin(), names->end());
    CHECK(*names == std::vector<std::string>{"图片", "答案一.txt", "答案二.txt"});
    CHECK_FALSE(fs::listFolder(folder / "没有").has_value());
    REQUIRE(CreateDirectoryW(exam::utf8ToUtf16(folder / "空").c_str(), nullptr));
    CHECK(fs::listFolder(folder / "空") == std::vector<std::string>{});
    // A level that is a file stops the making.
    CHECK_FALSE(fs::makeFolders(deep + "\\答案一.txt\\x"));
    CHECK(fs::canCreateFileIn(deep));
    CHECK_FALSE(fs::canCreateFileIn(folder / "没有"));
}

// The attributes the archive's entries take (read-only, hidden, system, archive), and the reset
// before and after unpacking, which clears the first three and keeps the archive bit.
TEST_CASE("attributes") {
    TemporaryFolder folder;
    const std::string path = folder / "a.txt";
    REQUIRE(exam::test::writeFile(path, "x"));
    const std::wstring wide = exam::utf8ToUtf16(path);
    REQUIRE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
    auto st = fs::status(path);
    REQUIRE(st);
    CHECK(st->readOnly);
    CHECK(st->hidden);
    CHECK(st->system);
    CHECK(st->archive);
    auto file = File::open(path, File::Read, File::Creation::OpenExisting, File::ShareRead);
    REQUIRE(file);
    CHECK(file->statusAtOpen().readOnly);
    CHECK(file->statusAtOpen().hidden);
    CHECK(file->statusAtOpen().system);
    file.reset();
    // A read-only file cannot be opened for writing: the packer's test of its destination. Wine
    // keeps the attribute as the file's Unix mode, which root (these tests' user here) may
    // write whatever it says: under Wine as root the open is granted.
    CHECK(!File::open(path, File::Write, File::Creation::OpenExisting, File::ShareNone) ==
          !runningAsRootUnderWine());
    CHECK(fs::resetAttributes(path));
    st = fs::status(path);
    CHECK_FALSE(st->readOnly);
    CHECK_FALSE(st->hidden);
    CHECK_FALSE(st->system);
    CHECK(st->archive);
    CHECK(fs::resetAttributes(folder / "没有"));
    CHECK(fs::status(folder.path())->isFolder);
    CHECK_FALSE(fs::status(folder / "没有"));
}

TEST_CASE("file times in Unix seconds, both ways") {
    TemporaryFolder folder;
    const std::string path = folder / "t.txt";
    auto file = File::open(path, File::Write, File::Creation::CreateNew, File::ShareNone);
    REQUIRE(file);
    const std::int64_t modified = 1717234200;  // 2024-06-01 09:30:00 UTC
    const std::int64_t accessed = 1717320600;
    CHECK(file->setTimes(modified, accessed));
    file.reset();
    auto st = fs::status(path);
    REQUIRE(st);
    CHECK(st->modified == modified);
    CHECK(st->accessed == accessed);
    // Before 1970 too, and a time between two seconds is read as the earlier one (rounded
    // down, not towards 1970): half a second before 1969-12-31 00:00:00 is -86401.
    file = File::open(path, File::Write, File::Creation::OpenExisting, File::ShareNone);
    REQUIRE(file);
    CHECK(file->setTimes(-86400 - 1, 0));
    file.reset();
    CHECK(fs::status(path)->modified == -86400 - 1);
    {
        constexpr long long kUnixEpochIn100ns = 116444736000000000LL;
        const unsigned long long ticks = kUnixEpochIn100ns - 86400LL * 10000000 - 5000000;
        const FILETIME half{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        HANDLE handle = CreateFileW(exam::utf8ToUtf16(path).c_str(), FILE_WRITE_ATTRIBUTES, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        REQUIRE(handle != INVALID_HANDLE_VALUE);
        CHECK(SetFileTime(handle, nullptr, nullptr, &half));
        CloseHandle(handle);
    }
    CHECK(fs::status(path)->modified == -86400 - 1);
    CHECK(std::abs(fs::currentTime() - static_cast<std::int64_t>(std::time(nullptr))) <= 1);
}

TEST_CASE("local time by Windows' time-zone rules") {
    TIME_ZONE_INFORMATION zone{};
    GetTimeZoneInformation(&zone);
    CHECK(fs::standardOffsetSeconds() == -static_cast<std::int64_t>(zone.Bias + zone.StandardBias) * 60);
    const fs::LocalTime local = fs::toLocalTime(1717234200);
    CHECK(fs::fromLocalTime(local) == 1717234200);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const fs::LocalTime here = fs::toLocalTime(fs::currentTime());
    CHECK(here.year == now.wYear);
    CHECK(here.month == now.wMonth);
    CHECK(here.day == now.wDay);
    CHECK(here.hour == now.wHour);
}

// The durable replace: the new file takes the old one's name in one step; while any other
// handle has the old file open, nothing changes.
TEST_CASE("replaceFile") {
    TemporaryFolder folder;
    const std::string to = folder / "答案.zip";
    const std::string from = folder / ".答案.zip.0123abcd.part";
    REQUIRE(exam::test::writeFile(to, "old"));
    REQUIRE(exam::test::writeFile(from, "new"));
    SUBCASE("over the old file") {
        CHECK(fs::replaceFile(from, to));
        CHECK(exam::test::readFile(to) == "new");
        CHECK(exam::test::attributesOf(from) == INVALID_FILE_ATTRIBUTES);
    }
    SUBCASE("where there was none") {
        REQUIRE(DeleteFileW(exam::utf8ToUtf16(to).c_str()));
        CHECK(fs::replaceFile(from, to));
        CHECK(exam::test::readFile(to) == "new");
    }
    SUBCASE("refused while the old file is open, even for reading with full sharing") {
        auto reader = File::open(to, File::Read, File::Creation::OpenExisting, File::ShareReadWrite);
        REQUIRE(reader);
        CHECK_FALSE(fs::replaceFile(from, to));
        reader.reset();
        CHECK(exam::test::readFile(to) == "old");
        CHECK(exam::test::readFile(from) == "new");
    }
    SUBCASE("refused over a read-only file (by Windows; Wine as root lets it through)") {
        REQUIRE(SetFileAttributesW(exam::utf8ToUtf16(to).c_str(), FILE_ATTRIBUTE_READONLY));
        CHECK(fs::replaceFile(from, to) == runningAsRootUnderWine());
        CHECK(exam::test::readFile(to) == (runningAsRootUnderWine() ? "new" : "old"));
    }
}

TEST_CASE("the replacement takes the hidden and system attributes of the file it replaces") {
    TemporaryFolder folder;
    const std::string old = folder / "old.zip";
    REQUIRE(exam::test::writeFile(old, "old"));
    // Hidden and system come over; read-only does not (the replacement must stay writable).
    REQUIRE(SetFileAttributesW(exam::utf8ToUtf16(old).c_str(),
                               FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                   FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
    auto original = File::open(old, File::Read, File::Creation::OpenExisting, File::ShareNone);
    REQUIRE(original);
    auto fresh = File::open(folder / "new.zip", File::Write, File::Creation::CreateNew, File::ShareNone);
    REQUIRE(fresh);
    fresh->takeAccessOf(*original);
    fresh.reset();
    original.reset();
    const DWORD attributes = exam::test::attributesOf(folder / "new.zip");
    CHECK((attributes & FILE_ATTRIBUTE_HIDDEN) != 0);
    CHECK((attributes & FILE_ATTRIBUTE_SYSTEM) != 0);
    CHECK((attributes & FILE_ATTRIBUTE_READONLY) == 0);
    SetFileAttributesW(exam::utf8ToUtf16(old).c_str(), FILE_ATTRIBUTE_NORMAL);  // for the clean-up
}

TEST_CASE("removeFile and the writers elsewhere") {
    TemporaryFolder folder;
    const std::string path = folder / "x.txt";
    REQUIRE(exam::test::writeFile(path, "x"));
    CHECK(fs::removeFile(path));
    CHECK(fs::removeFile(path));
    CHECK(fs::resolvedPath(path) == path);
    // Windows' share modes keep writers out of the files being packed: nothing to look for.
    CHECK(fs::filesOpenForWritingElsewhere().empty());
}
