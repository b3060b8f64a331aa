#include "net/ExamProtocol.h"

#include "clock/DateTime.h"
#include "core/MessageText.h"

namespace exam {

const Text& paperServiceHost() {
    static const Text host("127.0.0.1");
    return host;
}

LoginEvent readLoginEvent(std::string_view bytes) {
    const FieldList fields = splitFields(bytesToText(bytes), FieldSeparator, 2);
    LoginEvent event;
    if (sameText(fieldAt(fields, 1), Text("id"))) {
        event.kind = LoginEvent::Kind::IdGreeting;
        event.assignedId = fieldAt(fields, 2);
    } else {
        event.kind = LoginEvent::Kind::LoginReply;
        event.accepted = sameText(fieldAt(fields, 2), Text("1"));
    }
    return event;
}

void readSchedule(std::string_view bytes, ClientState& state) {
    const FieldList fields = splitFields(bytesToText(bytes), FieldSeparator);
    state.startTimeText = formatDateTime(parseDateTime(fieldAt(fields, 1)));
    state.minutesText = fieldAt(fields, 2);
    state.paperFolder = fieldAt(fields, 3);
}

Text loginRequest(const Text& examineeNumber, const Text& idCardNumber, const Text& assignedId) {
    return joinFields(examineeNumber, idCardNumber, assignedId);
}

}  // namespace exam
