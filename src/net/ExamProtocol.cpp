#include "net/ExamProtocol.h"

#include <QtGlobal>

#include "clock/DateTime.h"
#include "core/ConfigFile.h"
#include "core/MessageText.h"

namespace exam {

const Text& paperServiceHost() {
    static const Text host("127.0.0.1");
    return host;
}

LoginEvent readLoginEvent(std::string_view bytes) {
    const FieldList fields = splitFields(bytesToText(bytes), FieldSeparator, 3);
    LoginEvent event;
    if (sameText(fieldAt(fields, 1), Text("id"))) {
        event.kind = LoginEvent::Kind::IdGreeting;
        event.assignedId = fieldAt(fields, 2);
    } else {
        event.kind = LoginEvent::Kind::LoginReply;
        event.accepted = sameText(fieldAt(fields, 2), Text("1"));
        if (event.accepted && fields.size() >= 3) event.examineeName = fields[2];
    }
    return event;
}

void readSchedule(std::string_view bytes, ClientState& state) {
    const FieldList fields = splitFields(bytesToText(bytes), FieldSeparator);
    state.startTimeText = formatDateTime(parseDateTime(fieldAt(fields, 1)));
    state.minutesText = fieldAt(fields, 2);
    state.paperFolder = fieldAt(fields, 3);
}

AddressFilter readInvigilatorAllowList() {
    const AddressFilter allowed = AddressFilter::parse(
        readConfigValue(Text("config.ini"), Text("Invigilator"), Text("Allow"), Text()).view());
    if (allowed.kind() == AddressFilter::Kind::NoOne) {
        qWarning("exam.net: [Invigilator] Allow of config.ini is unreadable (%s); ports %d and %d "
                 "refuse every connection", allowed.reason().c_str(),
                 static_cast<int>(CollectListener), static_cast<int>(FinishListener));
    }
    return allowed;
}

Text loginRequest(const Text& examineeNumber, const Text& idCardNumber, const Text& assignedId) {
    return joinFields(examineeNumber, idCardNumber, assignedId);
}

}  // namespace exam
