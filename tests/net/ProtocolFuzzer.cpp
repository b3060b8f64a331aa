// libFuzzer target for the readers of what the exam services send: the login event and the
// schedule. A message that lacks a field the reader needs ends in the fatal stop, which is the
// designed result and not a fault: the presenter installed here throws a private exception
// instead of showing a box, raiseFatalError calls it before it would end the process, and the
// entry catches it, so fuzzing goes on. The first input byte picks the reader, the rest is the
// message. What each reader must have done is worked out from the fields independently: the
// stop exactly when a needed field is missing, and for the schedule every field before the
// missing one stored in the client state, the fields after it untouched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "clock/DateTime.h"
#include "core/ClientState.h"
#include "core/FatalError.h"
#include "core/MessageText.h"
#include "net/ExamProtocol.h"

namespace {

struct FatalStop {
    exam::Text caption;
};

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "ProtocolFuzzer: %s\n", what);
    std::abort();
}

void installPresenter() {
    static const bool installed = [] {
        exam::setFatalErrorPresenter(
            [](const exam::Text&, const exam::Text& caption) { throw FatalStop{caption}; });
        return true;
    }();
    (void)installed;
}

// Runs a reader; true when it met the fatal stop.
template <typename Reader>
bool stops(Reader&& reader) {
    try {
        reader();
    } catch (const FatalStop& stop) {
        require(stop.caption == exam::fatalErrorCaption(), "a fatal stop with another caption");
        return true;
    }
    return false;
}

void loginEvent(std::string_view message) {
    const exam::FieldList fields =
        exam::splitFields(exam::bytesToText(message), exam::FieldSeparator, 3);
    exam::LoginEvent event;
    const bool stopped = stops([&] { event = exam::readLoginEvent(message); });
    require(stopped == (fields.size() < 2), "the login reader stopped wrongly");
    if (stopped) return;
    if (fields[0] == exam::Text("id")) {
        require(event.kind == exam::LoginEvent::Kind::IdGreeting, "a greeting not recognised");
        require(event.assignedId == fields[1], "the wrong identifier");
    } else {
        require(event.kind == exam::LoginEvent::Kind::LoginReply, "a reply not recognised");
        require(event.accepted == (fields[1] == exam::Text("1")), "the wrong login result");
        const exam::Text name = event.accepted && fields.size() > 2 ? fields[2] : exam::Text();
        require(event.examineeName == name, "the wrong examinee name");
    }
}

void schedule(std::string_view message) {
    const exam::FieldList fields =
        exam::splitFields(exam::bytesToText(message), exam::FieldSeparator);
    const exam::Text untouched("untouched");
    exam::ClientState state;
    state.startTimeText = state.minutesText = state.paperFolder = untouched;
    const bool stopped = stops([&] { exam::readSchedule(message, state); });
    require(stopped == (fields.size() < 3), "the schedule reader stopped wrongly");
    const exam::Text expected[3] = {
        fields.size() > 0 ? exam::formatDateTime(exam::parseDateTime(fields[0])) : untouched,
        fields.size() > 1 ? fields[1] : untouched,
        fields.size() > 2 ? fields[2] : untouched,
    };
    require(state.startTimeText == expected[0], "the start time not stored as read");
    require(state.minutesText == expected[1], "the minutes not stored as read");
    require(state.paperFolder == expected[2], "the paper folder not stored as read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    installPresenter();
    if (size == 0) return 0;
    const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        loginEvent(message);
    else
        schedule(message);
    return 0;
}
