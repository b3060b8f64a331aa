// LoginWindow against a login service of plain sockets: the connect that decides the button,
// greetings, the request on the wire in GBK, accepted and refused replies (with or without the
// examinee's name), and the replies that end the process through the fatal box.
#include <QtTest>

#include <QLineEdit>

#include <cstring>

#include "ExamWindowFixture.h"
#include "../net/LogCapture.h"
#include "net/ExamProtocol.h"
#include "../support/TextBytesQt.h"
#include "ui/PlatformQt.h"
#include "ui/WindowQt.h"

using namespace exam;
using namespace exam::test;
using flow::Script;
using flow::Service;
using flow::ServerConfig;

namespace {

constexpr const char* kServer = "127.0.0.2";

QByteArray assignedId() { return bytes(clientState().assignedId); }

// Types UTF-8 text into an edit box as key events, one character at a time.
void type(const char* name, const QString& utf8) {
    auto* box = flow::control<QLineEdit>(WindowId::Login, name);
    box->setFocus();
    for (const QChar c : utf8) {
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

}  // namespace

class LoginWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init() { releaseClientState(); }
    void cleanup() { flow::closeAll(); }

    void withoutTheServiceTheButtonStaysDisabled();
    void aServiceThatComesLaterIsConnectedToWithoutARestart();
    void aServiceThatClosesBeforeTheLoginIsConnectedToAgain();
    void greetingsReplaceTheAssignedId_data();
    void greetingsReplaceTheAssignedId();
    void requestCarriesTheTypedFieldsInGbk();
    void replies_data();
    void replies();
    void repliesWithoutASecondFieldAreTheFatalStop_data();
    void repliesWithoutASecondFieldAreTheFatalStop();
    void aFatalStopDuringTheFatalBoxEndsTheProcess();
};

void LoginWindowTest::withoutTheServiceTheButtonStaysDisabled() {
    ServerConfig config(kServer);
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Login, Modality::Modeless));
    QCOMPARE(bytes(clientState().serverAddress), QByteArray(kServer));
    QTest::qWait(200);
    QCOMPARE(flow::text(WindowId::Login, "连接状态标签"), QString("正在连接服务器"));
    QVERIFY(!flow::enabled(WindowId::Login, "登录按钮"));
}

void LoginWindowTest::aServiceThatComesLaterIsConnectedToWithoutARestart() {
    ServerConfig config(kServer);
    peer::LogCapture log;
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Login, Modality::Modeless));
    // Two tries at least fail while nothing listens; the window waits as before.
    QTRY_VERIFY_WITH_TIMEOUT(log.with("connect to 127.0.0.2:19730 failed").size() >= 2, 6000);
    QCOMPARE(flow::text(WindowId::Login, "连接状态标签"), QString("正在连接服务器"));
    QVERIFY(!flow::enabled(WindowId::Login, "登录按钮"));
    QCOMPARE(qsizetype(log.with("cannot reach the login service at 127.0.0.2:19730; trying again every 2 s").size()), qsizetype(1));

    // The exam server starts: the next try connects and the login goes on as usual.
    Service login(kServer, LoginService);
    QVERIFY(login.listening());
    QTRY_VERIFY_WITH_TIMEOUT(flow::enabled(WindowId::Login, "登录按钮"), 5000);
    QCOMPARE(flow::text(WindowId::Login, "连接状态标签"), QString("考生登录"));
    QVERIFY(login.accept());
    QVERIFY(login.send("idfgA7"));
    QTRY_COMPARE(assignedId(), QByteArray("A7"));
    flow::click(WindowId::Login, "登录按钮");
    QTRY_COMPARE(login.received(), QByteArray("fgfgA7"));
    QCOMPARE(qsizetype(log.with("login: the login service at 127.0.0.2 answers").size()), qsizetype(1));
    // Connected once: no further tries.
    const qsizetype tries = qsizetype(log.with("connect to 127.0.0.2:19730").size());
    QTest::qWait(2500);
    QCOMPARE(qsizetype(log.with("connect to 127.0.0.2:19730").size()), qsizetype(tries));
}

void LoginWindowTest::aServiceThatClosesBeforeTheLoginIsConnectedToAgain() {
    ServerConfig config(kServer);
    Service login(kServer, LoginService);
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Login, Modality::Modeless));
    QVERIFY(login.accept());
    QVERIFY(flow::enabled(WindowId::Login, "登录按钮"));
    // The server's program restarts: its connections close.
    login.closeConnection();
    QTRY_VERIFY(!flow::enabled(WindowId::Login, "登录按钮"));
    QCOMPARE(flow::text(WindowId::Login, "连接状态标签"), QString("正在连接服务器"));
    QVERIFY(login.accept());
    QTRY_VERIFY(flow::enabled(WindowId::Login, "登录按钮"));
    QVERIFY(login.send("idfgB8"));
    QTRY_COMPARE(assignedId(), QByteArray("B8"));
}

void LoginWindowTest::greetingsReplaceTheAssignedId_data() {
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("idfgA1 then idfgB2") << QStringList{"idfgA1", "idfgB2"} << QStringList{"A1", "B2"};
    QTest::newRow("third field dropped") << QStringList{"idfgAfgB"} << QStringList{"A"};
    QTest::newRow("greeting and reply together") << QStringList{"idfgA1xfg1"} << QStringList{"A1x"};
    QTest::newRow("id first is always a greeting") << QStringList{"idfg1"} << QStringList{"1"};
}

void LoginWindowTest::greetingsReplaceTheAssignedId() {
    QFETCH(QStringList, messages);
    QFETCH(QStringList, ids);
    ServerConfig config(kServer);
    Service login(kServer, LoginService);
    QVERIFY(login.listening());
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Login, Modality::Modeless));
    QVERIFY(flow::enabled(WindowId::Login, "登录按钮"));
    QCOMPARE(flow::text(WindowId::Login, "连接状态标签"), QString("考生登录"));
    QVERIFY(login.accept());
    for (int i = 0; i < messages.size(); ++i) {
        QVERIFY(login.send(messages[i].toUtf8()));
        QTRY_COMPARE(assignedId(), ids[i].toUtf8());
    }
    QTest::qWait(100);
    QVERIFY(!findWindow(WindowId::Confirm));
    QVERIFY(!flow::shownMessageBox());
    QCOMPARE(flow::text(WindowId::Login, "连接状态标签"), QString("考生登录"));
}

void LoginWindowTest::requestCarriesTheTypedFieldsInGbk() {
    ServerConfig config(kServer);
    Service login(kServer, LoginService);
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Login, Modality::Modeless));
    QVERIFY(login.accept());

    // Before any greeting, with both boxes empty.
    flow::click(WindowId::Login, "登录按钮");
    QTRY_COMPARE(login.received(), QByteArray("fgfg"));

    QVERIFY(login.send("idfgA1"));
    QTRY_COMPARE(assignedId(), QByteArray("A1"));
    type("考生号输入框", "考01");
    type("身份证号输入框", "11010119900101123X");
    flow::click(WindowId::Login, "登录按钮");
    const QByteArray request = "fgfg" + gbk("考01") + "fg11010119900101123XfgA1";
    QTRY_COMPARE(login.received(), request);
    QCOMPARE(bytes(clientState().examineeNumber), QByteArray("\xBF\xBC" "01"));

    // Refused: the number typed at that press is still kept, and the next press sends again.
    Script script;
    QString seen;
    script.then("refusal box", [] { return flow::shownMessageBox() != nullptr; },
                [&] { seen = flow::dismissMessageBox(); });
    script.start();
    QVERIFY(login.send("xfg0"));
    QTRY_VERIFY2(script.done(), qPrintable(script.waitingFor()));
    QCOMPARE(seen, QString("登录失败|考生信息有误，请重新输入"));
    QCOMPARE(bytes(clientState().examineeNumber), gbk("考01"));
    flow::control<QLineEdit>(WindowId::Login, "考生号输入框")->clear();
    type("考生号输入框", "2");
    flow::click(WindowId::Login, "登录按钮");
    QTRY_COMPARE(login.received(), request + "2fg11010119900101123XfgA1");
    QCOMPARE(bytes(clientState().examineeNumber), QByteArray("2"));
}

void LoginWindowTest::replies_data() {
    // The name is the accepting reply's optional third field, shown on the confirmation window;
    // without it the label keeps its caption, and a refusal never needs one.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("nameLabel");
    QTest::newRow("xfg1fgmore") << QByteArray("xfg1fgmore") << true << "more";
    QTest::newRow("name in GBK") << QByteArray("loginfg1fg") + gbk("张三") << true << "张三";
    QTest::newRow("fourth field dropped") << QByteArray("loginfg1fg") + gbk("李四") + "fgX" << true << "李四";
    QTest::newRow("OKfg1") << QByteArray("OKfg1") << true << "考生姓名";
    QTest::newRow("empty third field") << QByteArray("OKfg1fg") << true << "考生姓名";
    QTest::newRow("xfg0") << QByteArray("xfg0") << false << "";
    QTest::newRow("refused with a name") << QByteArray("loginfg0fg") + gbk("张三") << false << "";
    QTest::newRow("xfg1 blank") << QByteArray("xfg1 ") << false << "";
    QTest::newRow("OKfg1x") << QByteArray("OKfg1x") << false << "";
}

void LoginWindowTest::replies() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, accepted);
    QFETCH(QString, nameLabel);
    ServerConfig config(kServer);
    Service login(kServer, LoginService);
    WindowSystem system;
    defineWindows(system);
    QVERIFY(openWindow(WindowId::Login, Modality::Modeless));
    QVERIFY(login.accept());

    Script script;
    QString seen;
    bool loginHiddenUnderConfirm = false;
    QString shownName;
    if (accepted) {
        script.then("confirmation window", [] { return findWindow(WindowId::Confirm) != nullptr; },
                    [&] {
                        loginHiddenUnderConfirm = !qtWidget(flow::window(WindowId::Login))->isVisible();
                        shownName = flow::text(WindowId::Confirm, "考生姓名标签");
                        destroyWindow(WindowId::Confirm);
                    });
    } else {
        script.then("refusal box", [] { return flow::shownMessageBox() != nullptr; },
                    [&] { seen = flow::dismissMessageBox(); });
    }
    script.start();
    QVERIFY(login.send(reply));
    QTRY_VERIFY2(script.done(), qPrintable(script.waitingFor()));
    QTest::qWait(50);
    if (accepted) {
        QVERIFY(loginHiddenUnderConfirm);
        QCOMPARE(shownName, nameLabel);
        // Back from the confirmation window, the login window stays hidden but open.
        QVERIFY(findWindow(WindowId::Login));
        QVERIFY(!qtWidget(flow::window(WindowId::Login))->isVisible());
    } else {
        QCOMPARE(seen, QString("登录失败|考生信息有误，请重新输入"));
        QVERIFY(clientState().examineeName.empty());
        QVERIFY(!findWindow(WindowId::Confirm));
        QVERIFY(qtWidget(flow::window(WindowId::Login))->isVisible());
        QVERIFY(flow::enabled(WindowId::Login, "登录按钮"));
    }
}

void LoginWindowTest::repliesWithoutASecondFieldAreTheFatalStop_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("1 alone") << QByteArray("1");
    QTest::newRow("idfg") << QByteArray("idfg");
    QTest::newRow("empty message") << QByteArray("\0", 1);
}

void LoginWindowTest::repliesWithoutASecondFieldAreTheFatalStop() {
    QFETCH(QByteArray, reply);
    ServerConfig config(kServer);
    Service login(kServer, LoginService);
    const flow::ChildRun run = flow::runChild("client", [&] {
        QVERIFY(login.accept());
        QVERIFY(login.send(reply));
    });
    QVERIFY2(run.errors.contains("BOX 错误|运行时出错!||错误代码：1||错误信息：数组成员引用下标超出定义范围|"),
             qPrintable(run.errors));
    QCOMPARE(run.exitCode, 255);
}

void LoginWindowTest::aFatalStopDuringTheFatalBoxEndsTheProcess() {
    // The box stays up (nobody dismisses it) while the service goes on sending broken replies:
    // the second one ends the process instead of opening a box inside the box.
    ServerConfig config(kServer);
    Service login(kServer, LoginService);
    const flow::ChildRun run = flow::runChild("box-stays", [&] {
        QVERIFY(login.accept());
        for (int i = 0; i < 5; ++i) {
            if (!login.send("1")) break;
            QTest::qWait(300);
        }
    });
    QVERIFY2(run.errors.contains("错误: 运行时出错!"), qPrintable(run.errors));
    QCOMPARE(run.exitCode, 255);
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        QApplication app(argc, argv);
        exam::QtPlatform platform;
        if (std::strcmp(argv[2], "box-stays") == 0) {
            QTimer::singleShot(20000, Qt::PreciseTimer, [] { std::_Exit(3); });
        } else {
            flow::reportFatalBoxes();
        }
        return startUp();
    }
    QApplication app(argc, argv);
    exam::QtPlatform platform;
    LoginWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "LoginWindowTest.moc"
