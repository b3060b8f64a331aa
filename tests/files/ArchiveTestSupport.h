// Helpers of the archive tests: real files in temporary folders, and the independent tools
// (Info-ZIP, 7z, Python's zipfile through ziptool.py) run with a watchdog.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "core/Text.h"

namespace testing {

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool finished = false;
    bool crashed = false;  // ended by a signal: exitCode means nothing then
};

inline Run run(const QString& program, const QStringList& args, int watchdogMs = 60000) {
    QProcess p;
    p.start(program, args);
    Run r;
    if (!p.waitForStarted(10000)) return r;
    p.closeWriteChannel();
    r.finished = p.waitForFinished(watchdogMs);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exitCode = p.exitCode();
    r.crashed = p.exitStatus() == QProcess::CrashExit;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

inline QString zipTool() { return QStringLiteral(EXAM_SOURCE_DIR "/tests/files/ziptool.py"); }

inline Run python(const QStringList& args) {
    return run(QStringLiteral("python3"), QStringList{zipTool()} + args);
}

// zipfile's view of an archive: {"testzip", "entries": [...]} (see ziptool.py).
inline QJsonObject inspect(const QString& archive) {
    Run r = python({"inspect", archive});
    return QJsonDocument::fromJson(r.out).object();
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A folder that takes a pack a second or more: `texts` files of 2 MB of words, which deflate
// well, and `randoms` files of 1.5 MB of random bytes, which do not, named by the patterns (the
// file's number for %1) below folder. The same seed gives the same files.
inline bool writePackLoad(const QString& folder, quint32 seed, const QString& textPattern,
                          int texts, const QString& randomPattern, int randoms) {
    QRandomGenerator random(seed);
    QList<QByteArray> words;
    for (int i = 0; i < 3000; ++i) {
        QByteArray w;
        for (int n = 2 + int(random.bounded(8)); n > 0; --n) w += char('a' + random.bounded(26));
        words << w;
    }
    for (int f = 0; f < texts; ++f) {
        QByteArray text;
        text.reserve(2200000);
        while (text.size() < 2000000) text += words[random.bounded(words.size())] + ' ';
        if (!writeFile(folder + "/" + textPattern.arg(f), text)) return false;
    }
    for (int f = 0; f < randoms; ++f) {
        QByteArray data(1500000, '\0');
        random.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
        if (!writeFile(folder + "/" + randomPattern.arg(f), data)) return false;
    }
    return true;
}

// Relative path -> contents ("/" at the end for folders), of everything below root.
inline QMap<QString, QByteArray> tree(const QString& root) {
    QMap<QString, QByteArray> all;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString path = it.next();
        QString rel = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) all[rel + "/"] = QByteArray();
        else all[rel] = readFile(path);
    }
    return all;
}

// A path as the system passes it: GBK text.
inline exam::Text gbk(const QString& path) { return exam::Text::fromUtf8(path.toStdString()); }

// The archive command line of this build.
inline QString examzip() { return QStringLiteral(EXAM_BINARY_DIR "/tools/examzip"); }

// How a run of examzip ended, as one text to compare: its exit status and the last line it
// printed (the component's result), or that it crashed or hung. Comparing the whole text checks
// both, so an examzip that crashes before printing can't pass for a result.
inline QString outcome(const Run& r) {
    if (!r.finished) return "did not finish";
    if (r.crashed) return QString("crashed (signal %1)").arg(r.exitCode);
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    return QString("exit %1, printed %2").arg(r.exitCode).arg(QString::fromUtf8(lines.last()));
}
// What a run whose component returned `result` shows: the exit status is 0 only for 1.
inline QString outcomeOf(int result) {
    return QString("exit %1, printed %2").arg(result == 1 ? 0 : 1).arg(result);
}

// What a pack leaves beside its destination while it runs: ".NAME.XXXXXXXX.part".
inline QStringList temporaries(const QString& folder) {
    static const QRegularExpression pattern("^\\..*\\.[0-9a-f]{8}\\.part$");
    QStringList found;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (pattern.match(name).hasMatch()) found << name;
    return found;
}

}  // namespace testing
