// How a pack replaces its destination: the new archive is written to a temporary file beside it
// and put in its place in one step, so the destination is always a whole archive, the old or the
// new one. Real folders; archives checked with unzip -t and Python's zipfile.
#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "ArchiveTestSupport.h"
#include "files/FileAccess.h"
#include "files/ZipArchiver.h"

using namespace exam;
using namespace testing;

namespace {

QStringList sortedNames(const QString& archive) {
    QStringList all;
    for (const QJsonValue& v : inspect(archive)["entries"].toArray())
        all << QString::fromUtf8(QByteArray::fromStdString(
            Text(QByteArray::fromHex(v["name"].toString().toLatin1()).toStdString()).toUtf8()));
    all.sort();
    return all;
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// examzip packs `source` onto `destination` while `folder` is mounted read-only over itself, in
// a mount namespace of that run's own, so that the mount goes with the process. Root writes into
// a folder whatever its mode, but not through a read-only mount.
Run packThroughReadOnlyMount(const QString& folder, const QString& source, const QString& destination) {
    return run("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                           "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
                           "exec \"$2\" pack \"$3\" \"$4\"",
                           "sh", folder, examzip(), source, destination});
}

}  // namespace

class ZipReplaceTest : public QObject {
    Q_OBJECT
private slots:
    void results_data();
    void results();
    void staleTemporariesAreRemoved();
    void permissionsOfTheDestination();
};

// Every row packs src (before1.txt, before2.txt, z/after.txt) onto a destination that holds an
// old archive unless the row says otherwise, and checks the result, what the destination then
// is, and that no temporary file is left anywhere.
void ZipReplaceTest::results_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("destination");  // relative to the temporary folder
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("after");  // new, partial, cancelled, old, none
    QTest::newRow("whole pack over an old archive") << "" << "a.zip" << 1 << "new";
    QTest::newRow("whole pack, no destination before") << "no old" << "a.zip" << 1 << "new";
    QTest::newRow("a long GBK name") << "" << QString("答案").repeated(35) + ".zip" << 1 << "new";
    QTest::newRow("walk fails half-way at a named pipe") << "pipe" << "a.zip" << 0 << "partial";
    QTest::newRow("cancelled at the first entry") << "cancel" << "a.zip" << 1 << "cancelled";
    QTest::newRow("folder of the destination missing") << "no old" << "missing/a.zip" << 0 << "none";
    QTest::newRow("folder of the destination not writable") << "read-only folder" << "ro/a.zip" << 0 << "old";
    QTest::newRow("held by this process") << "held here" << "a.zip" << 0 << "old";
    QTest::newRow("held by another instance") << "held elsewhere" << "a.zip" << 0 << "old";
    QTest::newRow("destination inside the packed folder") << "" << "src/a.zip" << 0 << "partial";
    QTest::newRow("destination is a symbolic link") << "link" << "a.zip" << 1 << "new";
    QTest::newRow("destination is a link to nowhere") << "dangling link" << "a.zip" << 0 << "none";
}

void ZipReplaceTest::results() {
    QFETCH(QString, how);
    QFETCH(QString, destination);
    QFETCH(int, result);
    QFETCH(QString, after);
    const bool root = ::geteuid() == 0;

    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    QVERIFY(writeFile(src + "/before1.txt", "one"));
    QVERIFY(writeFile(src + "/before2.txt", "two"));
    // Files of a folder come before its subfolders, so z/ is walked last.
    if (how == "pipe") {
        QVERIFY(QDir().mkpath(src + "/z"));
        QCOMPARE(::mkfifo(QFile::encodeName(src + "/z/after.txt").constData(), 0600), 0);
    } else {
        QVERIFY(writeFile(src + "/z/after.txt", "three"));
    }
    const QString archive = dir.filePath(destination);
    const QString folder = QFileInfo(archive).path();
    if (how == "read-only folder") QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(dir.filePath("old/old.txt"), "the old answer"));
    ZipArchiver zip;
    // The file that ends up holding the archive: the link's target for a link.
    QString target = archive;
    if (how == "link" || how == "dangling link") {
        target = dir.filePath("elsewhere/real.zip");
        QVERIFY(QDir().mkpath(dir.filePath("elsewhere")));
        QVERIFY(QFile::link(target, archive));
    }
    if (how != "no old" && how != "dangling link")
        QCOMPARE(zip.pack(gbk(dir.filePath("old")), gbk(target)), 1);
    const QByteArray old = readFile(target);

    FileNumber held = 0;
    if (how == "held here" || how == "held elsewhere") {
        held = openFile(gbk(archive), OpenMode::Read, ShareMode::DenyNone);
        QVERIFY(held != 0);
    }
    if (how == "read-only folder" && !root) {
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }
    if (how == "cancel")
        zip.bind(ZipArchiver::PackProgress, [](std::int32_t) -> std::optional<bool> { return false; });

    // Rows that pack in another process check its exit status and its printed result together.
    if (how == "held elsewhere") {
        const Run r = run(examzip(), {"pack", src, archive});
        QVERIFY2(outcome(r) == outcomeOf(result), qPrintable(outcome(r) + ": " + r.err));
    } else if (how == "read-only folder" && root) {
        const Run r = packThroughReadOnlyMount(folder, src, archive);
        QVERIFY2(outcome(r) == outcomeOf(result), qPrintable(outcome(r) + ": " + r.err));
    } else {
        QCOMPARE(zip.pack(gbk(src), gbk(archive)), result);
    }
    closeFile(held);
    if (how == "read-only folder" && !root) {
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    QCOMPARE(temporaries(folder), QStringList());
    QCOMPARE(temporaries(src), QStringList());
    QCOMPARE(temporaries(QFileInfo(target).path()), QStringList());
    if (after == "none") {
        QVERIFY(!QFileInfo::exists(target));
        return;
    }
    if (after == "old") {
        QCOMPARE(readFile(target), old);
        return;
    }
    const QStringList names = sortedNames(target);
    const Run test = run("unzip", {"-t", "-q", target});
    if (names.isEmpty()) {
        // The walk may meet the archive being written before any other file (the listing order
        // is the file system's): a whole archive of no entries, which unzip only warns about.
        QCOMPARE(after, QString("partial"));
        QVERIFY2(test.exitCode == 1 && (test.out + test.err).contains("zipfile is empty"),
                 (test.out + test.err).constData());
    } else {
        QCOMPARE(test.exitCode, 0);
    }
    if (after == "new") {
        QCOMPARE(names, (QStringList{"before1.txt", "before2.txt", "z/", "z/after.txt"}));
        if (how == "link") QVERIFY(QFileInfo(archive).isSymLink());
    } else if (after == "partial" && how == "pipe") {
        QCOMPARE(names, (QStringList{"before1.txt", "before2.txt", "z/"}));
    } else if (after == "partial") {
        // The archive being written fails its own entry wherever the walk meets it; what came
        // before it is kept, and the archive never holds itself.
        for (const QString& name : names)
            QVERIFY2(QStringList({"before1.txt", "before2.txt"}).contains(name), qPrintable(name));
    } else if (after == "cancelled") {
        QCOMPARE(names.size(), 1);
    }
}

// Temporary files of killed packs are removed by the next pack of the same destination; names
// of the same look that belong to another destination, or a temporary file still open, stay.
void ZipReplaceTest::staleTemporariesAreRemoved() {
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("src/a.txt"), "answer"));
    const QString name = "答案.zip";
    const QStringList stale = {"." + name + ".0123abcd.part", "." + name + ".ffffffff.part"};
    const QStringList kept = {"." + name + ".part",           "." + name + ".0123ABCD.part",
                              ".答案.zi.0123abcd.part",        "." + name + ".0123abcd.part.x",
                              ".other.zip.0123abcd.part",      name + ".0123abcd.part"};
    const QString inUse = "." + name + ".89abcdef.part";
    for (const QString& f : stale + kept + QStringList{inUse})
        QVERIFY(writeFile(dir.filePath(f), "left by a killed pack"));
    FileNumber held = openFile(gbk(dir.filePath(inUse)), OpenMode::Write, ShareMode::DenyAll);
    QVERIFY(held != 0);

    ZipArchiver zip;
    QCOMPARE(zip.pack(gbk(dir.filePath("src")), gbk(dir.filePath(name))), 1);
    closeFile(held);
    for (const QString& f : stale) QVERIFY2(!QFileInfo::exists(dir.filePath(f)), qPrintable(f));
    for (const QString& f : kept + QStringList{inUse})
        QVERIFY2(QFileInfo::exists(dir.filePath(f)), qPrintable(f));
    QCOMPARE(run("unzip", {"-t", "-q", dir.filePath(name)}).exitCode, 0);
}

// A replaced archive keeps the mode of the one before it; a new one gets the usual mode.
void ZipReplaceTest::permissionsOfTheDestination() {
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("src/a.txt"), "answer"));
    const QString archive = dir.filePath("a.zip");
    ZipArchiver zip;
    QCOMPARE(zip.pack(gbk(dir.filePath("src")), gbk(archive)), 1);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    QCOMPARE(modeOf(archive), mode_t(0666 & ~mask));

    QCOMPARE(::chmod(QFile::encodeName(archive).constData(), 0640), 0);
    QCOMPARE(zip.pack(gbk(dir.filePath("src")), gbk(archive)), 1);
    QCOMPARE(modeOf(archive), mode_t(0640));
}

QTEST_GUILESS_MAIN(ZipReplaceTest)
#include "ZipReplaceTest.moc"
