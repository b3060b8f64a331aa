#include "net/ExamProtocol.h"

#include <algorithm>
#include <cctype>

#include "clock/DateTime.h"
#include "clock/NumberText.h"
#include "core/ConfigFile.h"
#include "core/Log.h"
#include "core/MessageText.h"

namespace exam {
namespace {

const char* const DefaultServer = "127.0.0.1";

bool isIpv4(std::string_view s) {
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) {
            value = value * 10 + (s[digits] - '0');
            if (++digits > 3) return false;
        }
        if (digits == 0 || value > 255) return false;
        s.remove_prefix(digits);
        if (++parts == 4) return s.empty();
        if (s.empty() || s.front() != '.') return false;
        s.remove_prefix(1);
    }
}

// Letters, digits and hyphens in dot-separated labels, not all digits (that would be a broken
// address, not a name).
bool isHostName(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    bool letter = false;
    std::size_t label = 0;
    for (const char c : s) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-') return false;
        if (std::isalpha(u)) letter = true;
        if (++label > 63) return false;
    }
    return label > 0 && letter;
}

const char* fileTrouble(ConfigLookup::File file) {
    switch (file) {
        case ConfigLookup::File::Missing: return "does not exist";
        case ConfigLookup::File::NotAFile: return "is not a file";
        case ConfigLookup::File::Unreadable: return "cannot be read";
        case ConfigLookup::File::TooLarge: return "is larger than 1 MiB, so it is not read";
        case ConfigLookup::File::Binary: return "is not a text file";
        case ConfigLookup::File::Read: break;
    }
    return "";
}

}  // namespace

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
    const Text& start = fieldAt(fields, 1);
    const DateTime startTime = parseDateTime(start);
    state.startTimeText = formatDateTime(startTime);
    state.minutesText = fieldAt(fields, 2);
    state.paperFolder = fieldAt(fields, 3);
    logSchedule(start, startTime, state);
}

void logSchedule(const Text& sentStart, DateTime startTime, const ClientState& state) {
    logf("schedule", "start %s (sent as %s), %s minutes, folder %s",
         logText(state.startTimeText).c_str(), logText(sentStart).c_str(),
         logText(state.minutesText).c_str(), logText(state.paperFolder).c_str());
    if (wholeSeconds(startTime) == wholeSeconds(MinDateTime)) {
        logf("schedule", "the start time cannot be read: the exam will not start by itself");
    } else if (wholeSeconds(startTime) < wholeSeconds(currentDateTime())) {
        logf("schedule", "the start time has passed already by this computer's clock");
    }
    const std::string_view minutes = state.minutesText.view();
    if (minutes.empty() ||
        !std::all_of(minutes.begin(), minutes.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        parseNumber(state.minutesText) <= 0) {
        logf("schedule", "the exam length is not a whole number of minutes above 0");
    }
    const std::string_view folder = state.paperFolder.view();
    if (!folder.empty() && !folder.ends_with('\\') && !folder.ends_with('/')) {
        logf("schedule", "the folder does not end with a separator: the examinee number is "
             "joined to its last name");
    }
}

Text readServerAddress() {
    const ConfigLookup lookup =
        lookUpConfigValue(Text("config.ini"), Text("Server"), Text("IP"));
    const char* path = lookup.path.c_str();
    if (lookup.file != ConfigLookup::File::Read) {
        logf("config", "%s %s%s%s; the exam server is taken to be %s (the default)", path,
             fileTrouble(lookup.file), lookup.error.empty() ? "" : ": ", lookup.error.c_str(),
             DefaultServer);
        return Text(DefaultServer);
    }
    if (!lookup.sectionFound) {
        logf("config", "%s has no [Server] section; the exam server is taken to be %s (the "
             "default)", path, DefaultServer);
        return Text(DefaultServer);
    }
    if (!lookup.value) {
        logf("config", "%s: [Server] has no IP key; the exam server is taken to be %s (the "
             "default)", path, DefaultServer);
        return Text(DefaultServer);
    }
    const Text& value = *lookup.value;
    const std::string shown = logText(value);
    if (value.empty()) {
        logf("config", "%s: [Server] IP is empty: there is no exam server to connect to until "
             "it names one", path);
        return value;
    }
    const std::string_view v = value.view();
    if (isIpv4(v) || isHostName(v)) {
        logf("config", "%s: [Server] IP=%s", path, shown.c_str());
        return value;
    }
    // The ports are fixed, so an address written with one means the address.
    const std::size_t colon = v.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < v.size() &&
        std::all_of(v.begin() + colon + 1, v.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (isIpv4(v.substr(0, colon)) || isHostName(v.substr(0, colon)))) {
        const Text address(v.substr(0, colon));
        logf("config", "%s: [Server] IP=%s names a port as well; the client's ports are fixed, "
             "so %s is used", path, shown.c_str(), address.c_str());
        return address;
    }
    logf("config", "%s: [Server] IP=%s is neither an IPv4 address nor a host name; it is used as "
         "written, and connecting to it will fail", path, shown.c_str());
    return value;
}

AddressFilter readInvigilatorAllowList() {
    const AddressFilter allowed = AddressFilter::parse(
        readConfigValue(Text("config.ini"), Text("Invigilator"), Text("Allow"), Text()).view());
    switch (allowed.kind()) {
        case AddressFilter::Kind::NoOne:
            logf("config", "[Invigilator] Allow of config.ini is unreadable (%s); ports %d and %d "
                 "refuse every connection", allowed.reason().c_str(),
                 static_cast<int>(CollectListener), static_cast<int>(FinishListener));
            break;
        case AddressFilter::Kind::Everyone:
            logf("config", "[Invigilator] Allow is not set: any computer may collect (port %d) "
                 "and finish (port %d)", static_cast<int>(CollectListener),
                 static_cast<int>(FinishListener));
            break;
        default:
            logf("config", "[Invigilator] Allow=%s: only these may collect and finish",
                 allowed.describe().c_str());
            break;
    }
    return allowed;
}

Text loginRequest(const Text& examineeNumber, const Text& idCardNumber, const Text& assignedId) {
    return joinFields(examineeNumber, idCardNumber, assignedId);
}

}  // namespace exam
