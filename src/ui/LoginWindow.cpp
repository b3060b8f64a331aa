#include "ui/LoginWindow.h"

#include "clock/IntervalTimer.h"
#include "core/ClientState.h"
#include "core/Log.h"
#include "net/ExamProtocol.h"
#include "net/TcpClient.h"
#include "ui/PanelFrame.h"
#include "ui/Window.h"
#include "ui/WindowSystem.h"

namespace exam {

WindowDefinition loginWindowDefinition() {
    auto edit = [](const Text& name, Rect at, int tabOrder) {
        return ControlDefinition{.kind = ControlKind::EditBox, .name = name, .parent = panelName(),
                                 .geometry = at, .tabOrder = tabOrder, .textColour = kBlack,
                                 .background = kWhite, .border = true};
    };
    WindowDefinition def = panelFrame(WindowId::Login);
    def.events = {{Created, onLoginCreated}};
    def.controls.insert(def.controls.begin(),
                        {{.kind = ControlKind::Client, .name = GBK("客户1"),
                          .events = {{TcpClient::DataArrival, onLoginReply},
                                     {TcpClient::ConnectionClosed, onLoginConnectionClosed}}},
                         {.kind = ControlKind::Timer, .name = GBK("重连时钟"), .timerPeriod = 0,
                          .events = {{IntervalTimer::Tick, onLoginRetry}}}});
    def.controls.insert(
        def.controls.end(),
        {
            panelLabel(GBK("连接状态标签"), {52, 24, 192, 16}, GBK("考生登录")),
            panelLabel(GBK("标签2"), {108, 67, 48, 16}, GBK("考生号：")),
            edit(GBK("考生号输入框"), {172, 64, 200, 20}, 0),
            panelLabel(GBK("标签3"), {108, 114, 56, 16}, GBK("身份证号：")),
            edit(GBK("身份证号输入框"), {172, 111, 200, 20}, 1),
            {.kind = ControlKind::Button, .name = GBK("登录按钮"), .parent = panelName(),
             .geometry = {212, 160, 118, 39}, .tabOrder = 2, .caption = GBK("登录"),
             .alignment = Alignment::Centre, .events = {{Clicked, onLoginButton}}},
        });
    return def;
}

namespace {

// Until the login service answers, the client tries again this often. A connect that the
// server's computer does not answer at all (switched off, a wrong address) would hold the window
// up to the system's time-out at every try: a retry gives up sooner, since an exam room's
// server answers within milliseconds when it is there.
constexpr std::int32_t kRetryPeriod = 2000;
constexpr std::chrono::milliseconds kRetryConnectLimit{1000};

void loginServiceReached(Window& window) {
    window.timer(GBK("重连时钟")).setPeriod(0);
    window.setEnabled(GBK("登录按钮"), true);
    window.setText(GBK("连接状态标签"), GBK("考生登录"));
    logf("login", "the login service at %s answers; waiting for its greeting",
         logText(clientState().serverAddress).c_str());
}

void loginServiceLost(Window& window, const char* why) {
    window.setText(GBK("连接状态标签"), GBK("正在连接服务器"));
    window.setEnabled(GBK("登录按钮"), false);
    window.timer(GBK("重连时钟")).setPeriod(kRetryPeriod);
    logf("login", "%s %s:%d; trying again every %d s", why,
         logText(clientState().serverAddress).c_str(), static_cast<int>(LoginService),
         static_cast<int>(kRetryPeriod / 1000));
}

}  // namespace

void onLoginCreated(Window& window) {
    window.setText(GBK("连接状态标签"), GBK("正在连接服务器"));
    window.setEnabled(GBK("登录按钮"), false);
    ClientState& state = clientState();
    state.serverAddress = readServerAddress();
    // Only this connect decides anything: without the login service there is no login. A
    // service that is not there yet (its server started after the examinees' computers) is
    // tried again until it answers.
    if (window.client(GBK("客户1")).connect(state.serverAddress, LoginService)) {
        loginServiceReached(window);
    } else {
        loginServiceLost(window, "cannot reach the login service at");
    }
}

void onLoginRetry(Window& window) {
    if (window.client(GBK("客户1")).connect(clientState().serverAddress, LoginService,
                                           kRetryConnectLimit)) {
        loginServiceReached(window);
    }
}

// A login service that goes away before the examinee is in (its server restarted) would leave
// the button sending into nothing: the window goes back to connecting until it is back. Once
// the login has been accepted the window is hidden and nothing more is sent on it.
void onLoginConnectionClosed(Window& window) {
    if (findWindow(WindowId::Confirm) != nullptr) return;
    window.client(GBK("客户1")).disconnect();
    loginServiceLost(window, "the login service closed the connection:");
}

void onLoginReply(Window& window) {
    const LoginEvent event = readLoginEvent(window.client(GBK("客户1")).receivedData());
    ClientState& state = clientState();
    if (event.kind == LoginEvent::Kind::IdGreeting) {
        state.assignedId = event.assignedId;
        logf("login", "greeting from the login service: this client's id is %s",
             logText(state.assignedId).c_str());
    } else if (event.accepted) {
        state.examineeName = event.examineeName;
        logf("login", "examinee %s accepted%s%s", logText(state.examineeNumber).c_str(),
             event.examineeName.empty() ? "" : ": ", logText(event.examineeName).c_str());
        openWindow(WindowId::Confirm, Modality::Modal);
        setVisible(WindowId::Login, false);
    } else {
        logf("login", "examinee %s refused: the examinee number or the ID-card number is wrong",
             logText(state.examineeNumber).c_str());
        messageBox(GBK("考生信息有误，请重新输入"), 48, GBK("登录失败"));
    }
}

void onLoginButton(Window& window) {
    const Text number = window.getText(GBK("考生号输入框"));
    const Text idCard = window.getText(GBK("身份证号输入框"));
    window.client(GBK("客户1")).send(loginRequest(number, idCard, clientState().assignedId));
    clientState().examineeNumber = window.getText(GBK("考生号输入框"));
}

}  // namespace exam
