// The console's own pack of the answer folder, started by an invigilator's finish connection,
// killed with SIGKILL at moments spread over a pack of a large folder onto the answer archive of
// an earlier pack: after every kill the answer archive is whole, the old one byte for byte or one
// with the entries of a complete new pack, at most the killed pack's temporary file is left
// beside it, and the next pack that completes leaves none.
//
// The console runs in a child, this binary started with --console-child; the test is the
// invigilator and the one who kills. Half of the kills come at times spread over a whole pack,
// from just after the finish connection to well past the end; the other half come when the
// pack's temporary file has grown to a fraction of the new archive's size, up to the whole new
// archive in it with only its sync and the replacement of the old file left; and one, the first,
// just after the replacement.
#include <QtTest>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <sys/stat.h>

#include <cstdio>
#include <thread>

// The archive tests' own helpers are the portable tests', whose helpers are doctest's: its
// implementation is built in here (nothing of it runs).
#define DOCTEST_CONFIG_IMPLEMENT
#include "../files/ArchiveTestSupport.h"
#include "ExamWindowFixture.h"
#include "files/ZipArchiver.h"
#include "net/ExamProtocol.h"
#include "ui/PlatformQt.h"

using namespace exam;

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
    return testing::writeFile(path.toStdString(), bytes.toStdString());
}

QByteArray readFile(const QString& path) {
    return QByteArray::fromStdString(testing::readFile(path.toStdString()));
}

QStringList temporaries(const QString& folder) {
    QStringList names;
    for (const std::string& name : testing::temporaries(folder.toStdString())) {
        names << QString::fromStdString(name);
    }
    return names;
}

testing::Run run(const QString& program, const QStringList& args) {
    testing::Strings all;
    for (const QString& a : args) all.push_back(a.toStdString());
    return testing::run(program.toStdString(), all);
}

constexpr int KillsByTime = 9;
constexpr int KillsByProgress = 9;
constexpr int Kills = 1 + KillsByTime + KillsByProgress;  // the first after the replacement
constexpr const char* ChildFlag = "--console-child";

// About 28 MB in folders of their own: text that deflates well and random bytes that do not, so
// that a pack takes a second or more, and a few small files and an empty folder.
void makeAnswers(const QString& folder) {
    QVERIFY(testing::writePackLoad(folder.toStdString(), 20240601, "notes/part%1.txt", 8,
                                   "data/run%1.bin", 8));
    QVERIFY(writeFile(folder + "/answer.txt", "x = 42\n"));
    QVERIFY(writeFile(folder + "/notes/deeper/todo.txt", "check the last answer"));
    QVERIFY(QDir().mkpath(folder + "/empty"));
}

// zipfile's account of every entry: name, CRC-32, sizes, method. Empty when zipfile reads no
// archive or finds a damaged entry.
std::vector<nlohmann::json> entriesOf(const QString& archive) {
    nlohmann::json z = testing::inspect(archive.toStdString());
    if (!z.is_object() || !z.contains("testzip") || !z["testzip"].is_null()) return {};
    std::vector<nlohmann::json> all;
    for (const nlohmann::json& v : testing::entries(z)) {
        all.push_back(nlohmann::json{v["name"], v["crc"], v["size"], v["compressedSize"], v["method"]});
    }
    return all;
}

// Python's zipfile finds in `archive` exactly the files and folders below `folder`, each file
// with its bytes. Returns what it found wrong, or an empty string.
QString differenceFrom(const QString& archive, const QString& folder) {
    testing::Run r = run("python3", {"-c",
        "import os, sys, zipfile\n"
        "z, root = zipfile.ZipFile(sys.argv[1]), sys.argv[2]\n"
        "assert z.testzip() is None\n"
        "seen = set()\n"
        "for i in z.infolist():\n"
        "    path = os.path.join(root, i.filename)\n"
        "    if i.is_dir(): assert os.path.isdir(path), i.filename\n"
        "    else: assert z.read(i) == open(path, 'rb').read(), i.filename\n"
        "    seen.add(i.filename.rstrip('/'))\n"
        "walked = {os.path.relpath(os.path.join(d, n), root)\n"
        "          for d, dirs, files in os.walk(root) for n in dirs + files}\n"
        "assert seen == walked, sorted(seen ^ walked)\n",
        archive, folder});
    return r.exitCode == 0 ? QString() : QString::fromStdString(r.out + r.err);
}

// True when `bytes` end with a ZIP end record, without comment, that closes a central directory
// ending just before it: a whole archive, as the client sends it.
bool isWholeArchive(const std::string& bytes) {
    if (bytes.size() < 22) return false;
    const auto at = [&](std::size_t offset, int n) {
        quint32 v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[offset + i]);
        return v;
    };
    const std::size_t end = bytes.size() - 22;
    return at(end, 4) == 0x06054b50 && at(end + 20, 2) == 0 &&
           std::size_t(at(end + 16, 4)) + at(end + 12, 4) == end;
}

// The file at `path` by its identity on the disk, which a pack's replacement changes.
ino_t inodeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Checks `done` every millisecond until it holds or `ms` have passed.
bool pollFor(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.hasExpired(ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The temporary file of the pack now running in `folder`: one that `stale` does not name.
QString runningTemporary(const QString& folder, const QStringList& stale) {
    for (const QString& name : temporaries(folder))
        if (!stale.contains(name)) return folder + "/" + name;
    return QString();
}

// A console in a child process, with its listeners up, and the invigilator's finish connection
// to it. The child is killed when this object goes.
class ConsoleChild {
public:
    explicit ConsoleChild(const QString& prefix) {
        // Its complaints go straight to the test's output, never filling a pipe no one reads.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QCoreApplication::applicationFilePath(), {ChildFlag, prefix});
        if (!process_.waitForStarted(peer::kWatchdogMs)) return;
        QByteArray said;
        while (!said.contains("ready\n") && process_.waitForReadyRead(peer::kWatchdogMs))
            said += process_.readAllStandardOutput();
        ready_ = said.contains("ready\n");
    }
    ~ConsoleChild() { kill(); }
    bool ready() const { return ready_; }

    bool finish() {
        finisher_ = peer::connectTo("127.0.0.1", FinishListener);
        return finisher_.valid();
    }
    // True once a whole archive has come on the finish connection; `into` holds it.
    bool receiveArchive(QByteArray* into) {
        const bool all = pollFor([&] {
            peer::readNow(finisher_.get(), received_);
            return isWholeArchive(received_);
        });
        *into = QByteArray::fromStdString(received_);
        return all;
    }
    // SIGKILL, and the child's end.
    bool kill() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            if (!process_.waitForFinished(peer::kWatchdogMs)) return false;
        }
        finisher_.reset();
        return true;
    }

private:
    QProcess process_;
    bool ready_ = false;
    peer::Fd finisher_;
    std::string received_;
};

// The child: the console window on the exam of the console tests, whose answer folder is under
// `prefix`, until it is killed.
int runConsoleChild(int argc, char** argv) {
    qunsetenv("DISPLAY");  // no desktop for the input lock to grab
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    flow::scheduleTestExam("127.0.0.99", QString::fromLocal8Bit(argv[2]));
    WindowSystem system;
    defineWindows(system);
    if (!openWindow(WindowId::Confirm, Modality::Modeless) ||
        !openWindow(WindowId::Console, Modality::Modeless)) {
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // A child the parent lost ends by itself.
    QTimer::singleShot(120000, [] { std::_Exit(3); });
    return app.exec();
}

}  // namespace

class ClientPackKillTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void killedPackLeavesAWholeArchive();

private:
    // Finishes through `child` and waits for the new archive sent whole, the same as the one in
    // place; `packed` gets its bytes.
    void finishWholly(ConsoleChild& child, QByteArray* packed);
    // Waits for the moment of kill number `kill`; `stale` names the temporaries of earlier kills.
    void waitForKillMoment(int kill, const QStringList& stale);
    // True once the answer archive is no longer the old file: another file in its place, or the
    // old one rewritten.
    bool archiveChanged(ino_t oldFile) const;
    // After a kill: the archive is the old one or a whole new pack, and at most the killed pack's
    // temporary is left. `found` gets "old" or "new", and "+part" for a temporary.
    void checkAfterKill(int kill, QString* found);

    // Without config.ini anyone may finish, whatever the computer's own configuration says; the
    // children inherit the variable that names this folder.
    flow::ConfigFolder anyoneMayFinish_{QByteArray()};
    QTemporaryDir dir_;
    QString prefix_;         // of the answer folder and the answer archive
    QString folder_;         // the answer folder
    QString archive_;        // the answer archive
    QString archiveFolder_;  // where the answer archive and the temporaries are
    QByteArray old_;         // the answer archive of an earlier pack
    std::vector<nlohmann::json> expected_;  // the entries of a complete new pack
    qint64 packMs_ = 0;
    qint64 newSize_ = 0;
};

void ClientPackKillTest::initTestCase() {
    prefix_ = dir_.filePath("exam/");
    folder_ = prefix_ + "2024001";
    archive_ = prefix_ + "2024001rezip.zip";
    archiveFolder_ = dir_.filePath("exam");
    makeAnswers(folder_);
    if (QTest::currentTestFailed()) return;
    QVERIFY(writeFile(dir_.filePath("earlier/answer.txt"), "the answer packed before"));
    ZipArchiver earlier;
    QCOMPARE(earlier.pack(testing::gbk(dir_.filePath("earlier").toStdString()), testing::gbk(archive_.toStdString())), 1);
    old_ = readFile(archive_);
}

void ClientPackKillTest::finishWholly(ConsoleChild& child, QByteArray* packed) {
    QVERIFY(child.finish());
    QVERIFY(child.receiveArchive(packed));
    QCOMPARE(readFile(archive_), *packed);
    QCOMPARE(temporaries(archiveFolder_), QStringList());
}

bool ClientPackKillTest::archiveChanged(ino_t oldFile) const {
    return inodeOf(archive_) != oldFile || QFileInfo(archive_).size() != old_.size();
}

void ClientPackKillTest::waitForKillMoment(int kill, const QStringList& stale) {
    const ino_t oldFile = inodeOf(archive_);
    const auto isReplaced = [&] { return archiveChanged(oldFile); };
    if (kill == 0) {
        // Just after the new archive took the old one's place.
        QVERIFY(pollFor(isReplaced));
    } else if (kill <= KillsByTime) {
        // From just after the connection to well past the end of a whole pack.
        QTest::qSleep(int(packMs_ * 1.5 * (kill - 1) / (KillsByTime - 1)));
    } else {
        // From the temporary file's creation to the whole new archive in it.
        const qint64 size = newSize_ * (kill - 1 - KillsByTime) / (KillsByProgress - 1);
        QVERIFY(pollFor([&] {
            const QString part = runningTemporary(archiveFolder_, stale);
            return (!part.isEmpty() && QFileInfo(part).size() >= size) || isReplaced();
        }));
    }
}

void ClientPackKillTest::checkAfterKill(int kill, QString* found) {
    const QStringList left = temporaries(archiveFolder_);
    QVERIFY2(left.size() <= 1, qPrintable(left.join(' ')));  // earlier ones were removed
    const bool isOld = readFile(archive_) == old_;
    *found = QString(isOld ? "old" : "new") + (left.isEmpty() ? "" : "+part");
    if (isOld) return;
    const testing::Run unzip = run("unzip", {"-t", "-q", archive_});
    QVERIFY2(unzip.exitCode == 0, qPrintable(QString("kill %1: %2").arg(kill).arg(
                                      QString::fromStdString(unzip.out + unzip.err))));
    QVERIFY2(entriesOf(archive_) == expected_, qPrintable(QString("kill %1").arg(kill)));
}

void ClientPackKillTest::killedPackLeavesAWholeArchive() {
    // One whole pack through the finish connection, timed from the connection to the whole new
    // archive received. Its archive, checked against the folder, is the new pack of every kill.
    {
        ConsoleChild child(prefix_);
        QVERIFY(child.ready());
        QElapsedTimer clock;
        clock.start();
        QByteArray packed;
        finishWholly(child, &packed);
        if (QTest::currentTestFailed()) return;
        packMs_ = qMax<qint64>(clock.elapsed(), 100);
        newSize_ = packed.size();
        const QString wrong = differenceFrom(archive_, folder_);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        expected_ = entriesOf(archive_);
        QCOMPARE(expected_.size(), 18 + 4);  // the files, and the folders
    }

    QMap<QString, int> counts;
    QStringList outcomes;
    for (int kill = 0; kill < Kills; ++kill) {
        QVERIFY(writeFile(archive_, old_));
        const QStringList stale = temporaries(archiveFolder_);
        ConsoleChild child(prefix_);
        QVERIFY(child.ready());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(child.finish());
        waitForKillMoment(kill, stale);
        if (QTest::currentTestFailed()) return;
        const qint64 killedAt = clock.elapsed();
        QVERIFY(child.kill());
        QString found;
        checkAfterKill(kill, &found);
        if (QTest::currentTestFailed()) return;
        ++counts[found];
        outcomes << QString("%1 ms %2").arg(killedAt).arg(found);
    }
    qInfo("pack %lld ms; %d kills: old archive %d, old and a temporary %d, new archive %d, new "
          "and a temporary %d", packMs_, Kills, counts["old"], counts["old+part"], counts["new"],
          counts["new+part"]);
    qInfo("kills (from the finish connection, what was found): %s", qPrintable(outcomes.join(", ")));
    // The first kill comes after the replacement; the earliest by time before any new archive
    // can be in place.
    QVERIFY(counts["new"] + counts["new+part"] > 0);
    QVERIFY(counts["old"] + counts["old+part"] > 0);

    // A pack that completes removes what the killed ones left, and sends the new archive.
    const int leftBefore = temporaries(archiveFolder_).size();
    QVERIFY(writeFile(archive_, old_));
    ConsoleChild child(prefix_);
    QVERIFY(child.ready());
    QByteArray packed;
    finishWholly(child, &packed);
    if (QTest::currentTestFailed()) return;
    QVERIFY(entriesOf(archive_) == expected_);
    QCOMPARE(run("unzip", {"-t", "-q", archive_}).exitCode, 0);
    qInfo("temporaries before the completed pack %d, after it 0", leftBefore);
}

int main(int argc, char** argv) {
    if (argc == 3 && qstrcmp(argv[1], ChildFlag) == 0) return runConsoleChild(argc, argv);
    QCoreApplication app(argc, argv);
    ClientPackKillTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ClientPackKillTest.moc"
