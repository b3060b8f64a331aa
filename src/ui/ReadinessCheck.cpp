// The portable half of the readiness check: the items, their verdicts, the report and the exit
// status. The facts come from ReadinessProbe.h (one file per platform part) and from the
// client's own components: the configuration reader, the socket layer and the input lock.
#include "ui/ReadinessCheck.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "clock/InputLock.h"
#include "core/ConfigFile.h"
#include "core/Console.h"
#include "core/Log.h"
#include "core/Version.h"
#include "net/AddressFilter.h"
#include "net/ExamProtocol.h"
#include "net/Socket.h"
#include "ui/ReadinessItems.h"
#include "ui/ReadinessProbe.h"

namespace exam {
namespace readiness {

ReadinessItem item(const char* name, Verdict verdict, std::string finding, std::string remedy) {
    return {name, verdict, std::move(finding), verdict == Verdict::Ready ? std::string() : std::move(remedy)};
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

std::string keyList(const std::vector<std::string>& keys) {
    if (keys.size() <= 4) return join(keys, ", ");
    return keys[0] + ", " + keys[1] + ", ..., " + keys.back() + " (" + std::to_string(keys.size()) +
           " keys)";
}

std::string keysThat(const std::vector<std::string>& keys, const char* one, const char* many) {
    return keys.size() == 1 ? "key " + keys[0] + " " + one : "keys " + keyList(keys) + " " + many;
}

std::string plural(int count, const char* word, const char* words) {
    return std::to_string(count) + " " +
           (count == 1 ? std::string(word) : words ? std::string(words) : word + std::string("s"));
}

}  // namespace readiness

namespace {

using namespace readiness;

constexpr auto kConnectLimit = std::chrono::seconds(3);

std::string size(std::uint64_t bytes) {
    const double mib = double(bytes) / double(1 << 20);
    return mib >= 1024 ? format("%.1f GiB", mib / 1024) : format("%.0f MiB", mib);
}

// The configuration and the network ----------------------------------------------------------

ReadinessItem configItem(const ConfigLookup& lookup, const Text& address) {
    const std::string& path = lookup.path;
    const std::string fix = "write the exam server's address into " + path + ":  [Server]  IP=ADDRESS";
    switch (lookup.file) {
        case ConfigLookup::File::Missing:
            return item("config.ini", Verdict::Warning, path + " does not exist: the exam server "
                        "is taken to be 127.0.0.1 (this computer)", fix);
        case ConfigLookup::File::NotAFile:
            return item("config.ini", Verdict::NotReady, path + " is not a file", fix);
        case ConfigLookup::File::Unreadable:
            return item("config.ini", Verdict::NotReady, path + " cannot be read: " + lookup.error,
                        readableFileRemedy(path));
        case ConfigLookup::File::TooLarge:
            return item("config.ini", Verdict::NotReady, path + " is larger than 1 MiB, so it is "
                        "not read", fix);
        case ConfigLookup::File::Binary:
            return item("config.ini", Verdict::NotReady, path + " is not a text file", fix);
        case ConfigLookup::File::Read:
            break;
    }
    if (!lookup.sectionFound || !lookup.value) {
        return item("config.ini", Verdict::NotReady, path + (lookup.sectionFound ? ": [Server] has "
                    "no IP key" : " has no [Server] section") + ": the exam server is taken to be "
                    "127.0.0.1", fix);
    }
    if (address.empty()) {
        return item("config.ini", Verdict::NotReady, path + ": [Server] IP is empty: there is no "
                    "exam server to connect to", fix);
    }
    const std::string written = lookup.value->toUtf8();
    const std::string used = address.toUtf8();
    return item("config.ini", Verdict::Ready, path + ": [Server] IP=" + written +
                (written == used ? "" : " (the client connects to " + used + ")"));
}

ReadinessItem loginItem(const Text& address) {
    const char* fix = "start the exam server's services, or correct [Server] IP in config.ini; "
                      "check the cable, the network and any firewall between the two";
    if (address.empty()) {
        return item("login service", Verdict::NotReady, "not tried: no server address", fix);
    }
    const std::string host = address.toUtf8();
    const std::string where = host + ":" + std::to_string(LoginService);
    const auto resolved = socket::resolveIpv4(host.c_str());
    if (!resolved) {
        return item("login service", Verdict::NotReady, "\"" + host + "\" is not an IPv4 "
                    "address, and no address was found for it as a host name", fix);
    }
    const auto start = std::chrono::steady_clock::now();
    int error = 0;
    const socket::Handle handle =
        socket::connectTo({*resolved, std::uint16_t(LoginService)}, kConnectLimit, &error);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (handle == socket::kNoHandle) {
        return item("login service", Verdict::NotReady, format("%s: %s after %.3f s", where.c_str(),
                    socket::errorText(error).c_str(), seconds), fix);
    }
    socket::closeHandle(handle);
    return item("login service", Verdict::Ready, format("%s accepted a connection in %.3f s "
                "(nothing was sent)", where.c_str(), seconds));
}

ReadinessItem invigilatorItem(const AddressFilter& allowed) {
    const std::string ports = format("ports %d and %d", int(CollectListener), int(FinishListener));
    switch (allowed.kind()) {
        case AddressFilter::Kind::Everyone:
            return item("invigilator list", Verdict::Warning, "[Invigilator] Allow is not set: "
                        "any computer on the network may collect the answers and end the exam (" +
                        ports + ")", "name the invigilator's computers in config.ini:  "
                        "[Invigilator]  Allow=ADDRESS, ADDRESS/PREFIX");
        case AddressFilter::Kind::NoOne:
            return item("invigilator list", Verdict::NotReady, "[Invigilator] Allow cannot be read (" +
                        allowed.reason() + "): " + ports + " refuse everyone, so no one can "
                        "collect the answers", "correct the list: IPv4 addresses and ranges "
                        "(a.b.c.d/n), separated by commas");
        case AddressFilter::Kind::Listed:
            break;
    }
    return item("invigilator list", Verdict::Ready, "[Invigilator] Allow=" + allowed.describe() +
                ": only these may collect and finish");
}

ReadinessItem portsItem() {
    std::vector<std::string> taken;
    for (const auto& [port, use] : {std::pair{CollectListener, "collect"}, {FinishListener, "finish"}}) {
        int error = 0;
        const socket::Handle handle = socket::listenOn(std::uint16_t(port), &error);
        if (handle == socket::kNoHandle) {
            taken.push_back(format("%d (%s): %s", int(port), use, socket::errorText(error).c_str()));
        } else {
            socket::closeHandle(handle);
        }
    }
    if (!taken.empty()) {
        return item("ports", Verdict::NotReady, "cannot listen on " + join(taken, "; "),
                    remedies().portHolder);
    }
    return item("ports", Verdict::Ready, format("%d (collect) and %d (finish) are free to listen on",
                                                int(CollectListener), int(FinishListener)));
}

// The clock, the disk, the fonts -------------------------------------------------------------

ReadinessItem clockItem(const ClockFacts& clock) {
    std::string servers;
    if (clock.services.empty()) {
        servers = "no time server configured (no " + clock.servicesLookedFor + " configuration)";
    } else if (clock.servers.empty()) {
        servers = !clock.note.empty() ? clock.note
                                      : join(clock.services, ", ") + " configured, naming no server";
    } else if (clock.offsetSeconds) {
        const double offset = *clock.offsetSeconds;
        servers = format("this clock is %.3f s %s %s", std::fabs(offset),
                         offset >= 0 ? "behind" : "ahead of", clock.offsetServer.c_str());
    } else {
        servers = "no time server answered: " + clock.queryProblem;
    }
    const std::string fix = remedies().timeService;
    const std::string kept = clock.status + "; " + servers;
    if (!clock.kernelKnown) return item("clock", Verdict::Warning, kept, fix);
    if (!clock.synchronised) return item("clock", Verdict::NotReady, kept, fix);
    if (clock.offsetSeconds) {
        const double offset = std::fabs(*clock.offsetSeconds);
        if (offset > kClockWarningSeconds) return item("clock", Verdict::NotReady, kept, fix);
        if (offset > kClockReadySeconds) return item("clock", Verdict::Warning, kept, fix);
    } else if (!clock.servers.empty()) {
        return item("clock", Verdict::Warning, kept, "check that the time server answers from "
                    "this computer (UDP port 123)");
    }
    return item("clock", Verdict::Ready, kept);
}

ReadinessItem diskItem() {
    const FolderSpace work = probeFolderSpace(currentFolder());
    std::optional<FolderSpace> log;
    std::vector<std::string> logFolders;
    for (const std::string& folder : detail::logFolderCandidates()) {
        logFolders.push_back(folder);
        FolderSpace space = probeFolderSpace(folder);
        if (space.known && space.writable) {
            log = space;
            break;
        }
    }
    Verdict verdict = Verdict::Ready;
    std::vector<std::string> findings;
    std::string fix;
    const auto judge = [&](const FolderSpace& space, const char* what) {
        if (!space.known) {
            findings.push_back(format("%s %s: cannot measure (%s)", what, space.folder.c_str(),
                                      space.problem.c_str()));
            verdict = Verdict::NotReady;
            return;
        }
        findings.push_back(format("%s %s: %s free", what, space.folder.c_str(),
                                  size(space.freeBytes).c_str()));
        if (!space.writable) {
            findings.back() += " but not writable (" + space.problem + ")";
            verdict = Verdict::NotReady;
        } else if (space.freeBytes < kDiskNotReadyBytes) {
            verdict = Verdict::NotReady;
        } else if (space.freeBytes < kDiskWarningBytes && verdict == Verdict::Ready) {
            verdict = Verdict::Warning;
        }
    };
    judge(work, "working folder");
    if (log) {
        judge(*log, "log folder");
    } else {
        findings.push_back("no log folder can be written (" + join(logFolders, ", ") +
                           "): the log goes to standard error only");
        if (verdict == Verdict::Ready) verdict = Verdict::Warning;
    }
    fix = format("free space (at least %s, better %s, in each folder) or start the client from "
                 "a folder it may write", size(kDiskNotReadyBytes).c_str(),
                 size(kDiskWarningBytes).c_str());
    return item("disk space", verdict, join(findings, "; "), fix);
}

ReadinessItem fontItem(const FontFacts& fonts) {
    const char* fix = remedies().interfaceFont;
    if (fonts.interfaceFont) {
        return item("Chinese font", Verdict::Ready, fonts.interfaceFamily + " is installed (" +
                    plural(int(fonts.chineseFamilies.size()), "font family writes",
                           "font families write") + " Simplified Chinese)");
    }
    if (!fonts.chineseFamilies.empty()) {
        return item("Chinese font", Verdict::Warning, fonts.interfaceFamily + " is missing; the "
                    "windows fall back to " + keyList(fonts.chineseFamilies) + ", and their layout "
                    "was made for " + fonts.interfaceFamily, fix);
    }
    return item("Chinese font", Verdict::NotReady, "no font writes Simplified Chinese: every "
                "Chinese caption and message would show as empty boxes", fix);
}

const char* verdictText(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ready: return "ready";
        case Verdict::Warning: return "warning";
        case Verdict::NotReady: return "NOT READY";
    }
    return "";
}

}  // namespace

std::vector<ReadinessItem> checkReadiness(FontProbe probeFonts) {
    std::vector<ReadinessItem> items = desktopItems();
    const ConfigLookup lookup = lookUpConfigValue(Text("config.ini"), Text("Server"), Text("IP"));
    const Text address = readServerAddress();
    items.push_back(configItem(lookup, address));
    items.push_back(loginItem(address));
    items.push_back(invigilatorItem(AddressFilter::parse(
        readConfigValue(Text("config.ini"), Text("Invigilator"), Text("Allow"), Text()).view())));
    items.push_back(portsItem());
    items.push_back(clockItem(probeClock()));
    items.push_back(diskItem());
    items.push_back(fontItem(probeFonts()));
    return items;
}

int readinessStatus(const std::vector<ReadinessItem>& items) {
    int status = 0;
    for (const ReadinessItem& item : items) {
        if (item.verdict == Verdict::NotReady) return kCheckNotReady;
        if (item.verdict == Verdict::Warning) status = kCheckWarnings;
    }
    return status;
}

std::string readinessReport(const std::vector<ReadinessItem>& items) {
    std::string report = "examclient " + std::string(kVersion) + " --check on " + hostName() +
                         ", " + detail::logTimestamp().substr(0, 19) +
                         ": is this computer ready for an exam?\n";
    if (const std::string root = checkRoot(); !root.empty()) {
        report += "(for tests: configuration files read under " + root + ")\n";
    }
    report += "\n";
    std::vector<std::string> notReady, warnings;
    for (const ReadinessItem& item : items) {
        report += format("%-10s %-17s %s\n", verdictText(item.verdict), item.name.c_str(),
                         item.finding.c_str());
        if (item.verdict == Verdict::NotReady) notReady.push_back(item.name);
        if (item.verdict == Verdict::Warning) warnings.push_back(item.name);
    }
    const int status = readinessStatus(items);
    report += "\n";
    if (status == 0) {
        report += format("Result: READY (exit status 0): all %d items are ready.\n", int(items.size()));
        return report;
    }
    report += format("Result: %s (exit status %d):", status == kCheckNotReady ? "NOT READY"
                     : "ready, with warnings", status);
    if (!notReady.empty()) {
        report += " " + plural(int(notReady.size()), "item") + " not ready (" + join(notReady, ", ") + ")";
    }
    if (!warnings.empty()) {
        report += std::string(notReady.empty() ? " " : "; ") + plural(int(warnings.size()), "warning") +
                  " (" + join(warnings, ", ") + ")";
    }
    report += ".\nWhat to do:\n";
    for (const ReadinessItem& item : items) {
        if (item.verdict != Verdict::Ready) report += "  " + item.name + ": " + item.remedy + "\n";
    }
    return report;
}

int runReadinessCheck(FontProbe probeFonts) {
    // The components log what they do; the report says it for the technician instead.
    setLogObserver([](std::string_view) {}, StandardError::Silent);
    const std::vector<ReadinessItem> items = checkReadiness(probeFonts);
    setLogObserver({});
    const std::string report = readinessReport(items);
    writeStandardOutput(report);
    std::fflush(stdout);
    return readinessStatus(items);
}

}  // namespace exam
