// ExamProtocol: every exchange of the client with its peers in one place: the ports of the exam
// server's services, of the paper service on the examinee's own computer and of the two ports on
// which the invigilator's side connects; the messages the client sends; and the readers of the
// messages the services send.
//
// Messages have no framing: the bytes of one arrival are one message, read as text up to the
// first zero byte and split at "fg". A field the reader needs and the message lacks is the fatal
// stop of fieldAt. Pure functions apart from the schedule reader, which writes ClientState; UI
// thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "clock/DateTime.h"
#include "core/ClientState.h"
#include "core/Text.h"
#include "net/AddressFilter.h"

namespace exam {

// The exam server's services, at serverAddress.
inline constexpr std::int32_t LoginService = 19730;
inline constexpr std::int32_t NoticeService = 19731;
inline constexpr std::int32_t ScheduleService = 19732;
inline constexpr std::int32_t PhotoService = 19734;
inline constexpr std::int32_t StartReport = 19735;
inline constexpr std::int32_t EndReport = 19736;
// The paper service always runs on the examinee's own computer, never at serverAddress.
inline constexpr std::int32_t PaperService = 19733;
const Text& paperServiceHost();  // "127.0.0.1"
// The ports of the console's listeners, where the invigilator's side connects.
inline constexpr std::int32_t CollectListener = 18730;
inline constexpr std::int32_t FinishListener = 18731;

// What one arrival on the login connection says.
struct LoginEvent {
    enum class Kind { IdGreeting, LoginReply };
    Kind kind = Kind::IdGreeting;
    Text assignedId;        // IdGreeting: the identifier the service gives this client
    bool accepted = false;  // LoginReply: field 2 is exactly "1"
    Text examineeName;      // LoginReply, accepted: field 3 when the service sent one
};

// Reads an arrival of the login service: split into at most three fields; a first field of
// exactly "id" is a greeting, anything else a reply. Both need field 2: a message without it
// (no separator at all, "idfg", nothing) is the fatal stop and does not return. An accepting
// reply may carry the examinee's name as field 3; no other message needs or reads it, so a
// service that sends two fields is read exactly as before.
LoginEvent readLoginEvent(std::string_view bytes);

// Reads the schedule: field 1 as a date-time written back as text becomes startTimeText, field 2
// minutesText and field 3 paperFolder, each stored before the next is read, so a message with
// fewer fields stores what it has and then meets the fatal stop. Further fields are ignored.
// The schedule read is logged, with a line for each field the exam cannot go by.
void readSchedule(std::string_view bytes, ClientState& state);
void logSchedule(const Text& sentStart, DateTime startTime, const ClientState& state);

// The exam server's address: key "IP" of section "Server" in config.ini, read now, 127.0.0.1
// when the file, the section or the key is missing. An empty value stays empty (no server). A
// value of an address and a port ("10.0.0.5:19730") gives the address, since the ports are
// fixed. One log line says where the address came from, and why when it is not the file's.
Text readServerAddress();

// Who may connect to CollectListener and FinishListener: key "Allow" of section "Invigilator"
// in config.ini, read now. No key, or an empty one: everyone. A list that cannot be read lets
// no one in. One log line says what was read, and why no one is let in.
AddressFilter readInvigilatorAllowList();

// examinee number fg ID-card number fg assignedId, each as typed or as last received.
Text loginRequest(const Text& examineeNumber, const Text& idCardNumber, const Text& assignedId);

}  // namespace exam
