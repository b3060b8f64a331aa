#include "ui/LoginWindow.h"

#include "core/ClientState.h"
#include "core/ConfigFile.h"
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
                        {.kind = ControlKind::Client, .name = GBK("客户1"),
                         .events = {{TcpClient::DataArrival, onLoginReply}}});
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

void onLoginCreated(Window& window) {
    window.setText(GBK("连接状态标签"), GBK("正在连接服务器"));
    window.setEnabled(GBK("登录按钮"), false);
    ClientState& state = clientState();
    state.serverAddress = readConfigValue(Text("config.ini"), Text("Server"), Text("IP"), Text("127.0.0.1"));
    // Only this connect decides anything: without the login service there is no login.
    if (window.client(GBK("客户1")).connect(state.serverAddress, LoginService)) {
        window.setEnabled(GBK("登录按钮"), true);
        window.setText(GBK("连接状态标签"), GBK("考生登录"));
    }
}

void onLoginReply(Window& window) {
    const LoginEvent event = readLoginEvent(window.client(GBK("客户1")).receivedData());
    if (event.kind == LoginEvent::Kind::IdGreeting) {
        clientState().assignedId = event.assignedId;
    } else if (event.accepted) {
        clientState().examineeName = event.examineeName;
        openWindow(WindowId::Confirm, Modality::Modal);
        setVisible(WindowId::Login, false);
    } else {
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
