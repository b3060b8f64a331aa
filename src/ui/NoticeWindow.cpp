#include "ui/NoticeWindow.h"

#include "core/ClientState.h"
#include "core/Log.h"
#include "core/MessageText.h"
#include "net/ExamProtocol.h"
#include "net/TcpClient.h"
#include "ui/Window.h"
#include "ui/WindowSystem.h"

namespace exam {

WindowDefinition noticeWindowDefinition() {
    return WindowDefinition{
        .id = WindowId::Notice,
        .caption = Text(),
        .width = 996,
        .height = 711,
        .background = BackgroundMode::Stretched,
        .backgroundPicture = EXAM_ASSET("notice-background.jpg"),
        .controls =
            {
                {.kind = ControlKind::Client, .name = GBK("客户1"),
                 .events = {{TcpClient::DataArrival, onRulesData}}},
                {.kind = ControlKind::Client, .name = GBK("客户2"),
                 .events = {{TcpClient::DataArrival, onScheduleData}}},
                {.kind = ControlKind::EditBox, .name = GBK("考试注意事项编辑框"),
                 .geometry = {88, 164, 824, 444}, .textColour = kBlack, .background = kWhite,
                 .border = true,
                 .edit = {.multiLine = true, .readOnly = true, .verticalScrollBar = true,
                          .sunkenBorder = true, .hideSelection = true}},
                {.kind = ControlKind::CheckBox, .name = GBK("选择框1"), .geometry = {599, 622, 200, 16},
                 .caption = GBK("我已阅读并同意遵守以上内容。"), .textColour = kBlack,
                 .background = kButtonFace, .events = {{Clicked, onAgreementClicked}}},
                {.kind = ControlKind::Button, .name = GBK("按钮1"), .geometry = {808, 616, 104, 22},
                 .disabled = true, .caption = GBK("确定"), .alignment = Alignment::Centre,
                 .events = {{Clicked, onNoticeOkButton}}},
            },
        .events = {{Created, onNoticeCreated}},
    };
}

void onNoticeCreated(Window& window) {
    const ClientState& state = clientState();
    TcpClient& rules = window.client(GBK("客户1"));
    rules.connect(state.serverAddress, NoticeService);
    rules.send(state.assignedId);
    // The schedule service sends the schedule unasked.
    window.client(GBK("客户2")).connect(state.serverAddress, ScheduleService);
}

void onRulesData(Window& window) {
    const Bytes arrival = window.client(GBK("客户1")).receivedData();
    const Text rules = bytesToText(arrival);
    window.setText(GBK("考试注意事项编辑框"), rules);
    logf("rules", "%zu bytes arrived; the rules box shows %zu bytes of text", arrival.size(),
         rules.size());
}

void onScheduleData(Window& window) {
    readSchedule(window.client(GBK("客户2")).receivedData(), clientState());
}

// Every click enables the button; unticking the box does not take the agreement back.
void onAgreementClicked(Window& window) {
    window.setEnabled(GBK("按钮1"), true);
}

void onNoticeOkButton(Window& window) {
    logf("rules", "the examinee has accepted the rules");
    window.client(GBK("客户1")).disconnect();
    window.client(GBK("客户2")).disconnect();
    destroyWindow(WindowId::Notice);
}

}  // namespace exam
