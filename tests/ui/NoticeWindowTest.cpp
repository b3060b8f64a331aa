// NoticeWindow against notice and schedule services of plain sockets: the notice request, the
// rules text, the schedule stored field by field (and the fatal stop of a short one), the check
// box and the OK button that closes both connections.
#include <QtTest>

#include <QCheckBox>
#include <QPlainTextEdit>

#include <cstdio>
#include <cstring>

#include "ExamWindowFixture.h"
#include "../support/TextBytesQt.h"
#include "core/FatalError.h"
#include "net/ExamProtocol.h"
#include "ui/PlatformQt.h"

using namespace exam;
using namespace exam::test;
using flow::Service;

namespace {

constexpr const char* kServer = "127.0.0.4";

QByteArray utf8(const Text& t) { return QByteArray::fromStdString(t.toUtf8()); }

}  // namespace

class NoticeWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        releaseClientState();
        clientState().serverAddress = Text(kServer);
        clientState().assignedId = Text("A1");
    }
    void cleanup() { flow::closeAll(); }

    void scheduleIsStored_data();
    void scheduleIsStored();
    void rulesShowTheLastArrival();
    void agreementAndOkCloseBothConnections();
    void shortScheduleStoresWhatItHasThenStops_data();
    void shortScheduleStoresWhatItHasThenStops();
};

void NoticeWindowTest::scheduleIsStored_data() {
    QTest::addColumn<QByteArray>("message");  // UTF-8, sent as GBK
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("minutes");
    QTest::addColumn<QByteArray>("folder");
    QTest::newRow("three fields") << QByteArray("2024-06-01 09:00:00fg120fgD:\\exam\\")
                                  << QByteArray("2024年6月1日9时") << QByteArray("120")
                                  << QByteArray("D:\\exam\\");
    QTest::newRow("a fourth field is ignored")
        << QByteArray("2024-06-01 09:30:05fg45fg/srv/考试/fgmore") << QByteArray("2024年6月1日9时30分5秒")
        << QByteArray("45") << QByteArray("/srv/考试/");
    QTest::newRow("unreadable time, minutes as sent")
        << QByteArray("soonfg 45 fgD:\\") << QByteArray("100年1月1日") << QByteArray(" 45 ")
        << QByteArray("D:\\");
}

void NoticeWindowTest::scheduleIsStored() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, minutes);
    QFETCH(QByteArray, folder);
    Service notice(kServer, NoticeService);
    Service schedule(kServer, ScheduleService);
    QVERIFY(notice.listening() && schedule.listening());
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Notice, Modality::Modeless));
    QVERIFY(notice.accept());
    QTRY_COMPARE(notice.received(), QByteArray("A1"));
    QVERIFY(schedule.accept());
    QVERIFY(schedule.send(gbk(message.constData())));
    QTRY_COMPARE(utf8(clientState().startTimeText), start);
    QCOMPARE(utf8(clientState().minutesText), minutes);
    QCOMPARE(utf8(clientState().paperFolder), folder);
    QCOMPARE(bytes(clientState().paperFolder), gbk(folder.constData()));
    // The schedule connection is never written to.
    QCOMPARE(schedule.received(), QByteArray());
}

void NoticeWindowTest::rulesShowTheLastArrival() {
    Service notice(kServer, NoticeService);
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Notice, Modality::Modeless));
    QVERIFY(notice.accept());
    QVERIFY(notice.send(gbk("一、考生须提前十五分钟进入考场。\r\n二、")));
    QTRY_COMPARE(flow::text(WindowId::Notice, "考试注意事项编辑框"),
                 QString("一、考生须提前十五分钟进入考场。\r\n二、"));
    QVERIFY(notice.send(gbk("不得携带手机。")));
    QTRY_COMPARE(flow::text(WindowId::Notice, "考试注意事项编辑框"), QString("不得携带手机。"));
}

void NoticeWindowTest::agreementAndOkCloseBothConnections() {
    Service notice(kServer, NoticeService);
    Service schedule(kServer, ScheduleService);
    clientState().startTimeText = Text::fromUtf8("2024年6月1日9时");
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Notice, Modality::Modeless));
    QVERIFY(notice.accept() && schedule.accept());
    QVERIFY(!flow::enabled(WindowId::Notice, "按钮1"));
    auto* agree = flow::control<QCheckBox>(WindowId::Notice, "选择框1");
    QTest::mouseClick(agree, Qt::LeftButton, {}, QPoint(5, agree->height() / 2));
    QVERIFY(agree->isChecked());
    QVERIFY(flow::enabled(WindowId::Notice, "按钮1"));
    // Unticking does not take the agreement back.
    QTest::mouseClick(agree, Qt::LeftButton, {}, QPoint(5, agree->height() / 2));
    QVERIFY(!agree->isChecked());
    QVERIFY(flow::enabled(WindowId::Notice, "按钮1"));

    // "确定" does not wait for the schedule.
    flow::click(WindowId::Notice, "按钮1");
    QTRY_VERIFY(!findWindow(WindowId::Notice));
    QTRY_VERIFY(notice.closedByClient());
    QTRY_VERIFY(schedule.closedByClient());
    QCOMPARE(utf8(clientState().startTimeText), QByteArray("2024年6月1日9时"));
}

void NoticeWindowTest::shortScheduleStoresWhatItHasThenStops_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("stored");
    QTest::newRow("two fields") << QByteArray("2024-06-01 09:00:00fg120") << "2024年6月1日9时|120|old";
    QTest::newRow("one field") << QByteArray("2024-06-01 09:00:00") << "2024年6月1日9时|old|old";
}

void NoticeWindowTest::shortScheduleStoresWhatItHasThenStops() {
    QFETCH(QByteArray, message);
    QFETCH(QString, stored);
    Service schedule(kServer, ScheduleService);
    const flow::ChildRun run = flow::runChild("notice", [&] {
        QVERIFY(schedule.accept());
        QVERIFY(schedule.send(message));
    });
    QVERIFY2(run.errors.contains("STATE " + stored + "\n"), qPrintable(run.errors));
    QVERIFY2(run.errors.contains("BOX 错误|运行时出错!||错误代码：1||错误信息：数组成员引用下标超出定义范围|"),
             qPrintable(run.errors));
    QCOMPARE(run.exitCode, 255);
}

// The child: the notice window alone, with a presenter of the fatal box that also writes what
// the schedule stored before the stop.
int runNoticeChild(int argc, char** argv) {
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    QTimer::singleShot(20000, Qt::PreciseTimer, [] { std::_Exit(3); });
    WindowSystem system;
    defineWindows(system);
    ClientState& s = clientState();
    s.serverAddress = Text(kServer);
    s.startTimeText = s.minutesText = s.paperFolder = Text("old");
    setFatalErrorPresenter([](const Text& text, const Text& caption) {
        const ClientState& s = clientState();
        std::fprintf(stderr, "STATE %s|%s|%s\n", s.startTimeText.toUtf8().c_str(),
                     s.minutesText.toUtf8().c_str(), s.paperFolder.toUtf8().c_str());
        QByteArray box = QByteArray::fromStdString(caption.toUtf8() + "|" + text.toUtf8());
        std::fprintf(stderr, "BOX %s\n", box.replace("\r\n", "|").constData());
    });
    openWindow(WindowId::Notice, Modality::Modeless);
    system.run();
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return runNoticeChild(argc, argv);
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    NoticeWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "NoticeWindowTest.moc"
