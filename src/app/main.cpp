// examclient: the examinee's exam client.
//   examclient                          the exam client
//   examclient --help | --version       what it is and how it is run
//   examclient --check                  whether this computer is ready for an exam
//   examclient --screenshots FOLDER     writes a picture of each window into FOLDER
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ConfigFile.h"
#include "core/Console.h"
#include "core/Format.h"
#include "core/Log.h"
#include "core/Version.h"
#include "ui/Application.h"
#include "ui/DisplayCheck.h"
#include "ui/ReadinessCheck.h"
#include "ui/ReadinessProbe.h"

namespace {

// Exit statuses besides 0 (the last window closed, --help, --version) and 255 (the fatal stop).
constexpr int kUsageError = 2;
constexpr int kNoDisplay = 3;

void printHelp() {
    exam::writeStandardOutput(exam::format(
        "usage: examclient [--help | --version | --check | --screenshots FOLDER]\n"
        "\n"
        "The examinee's exam client (考试系统): login, photo check, exam rules, the locked\n"
        "waiting console that receives the paper, the exam with its countdown, the end, and the\n"
        "hand-over of the answer archive to the invigilator. Start it without options in the\n"
        "examinee's X11 desktop session, one instance per examinee computer.\n"
        "\n"
        "Options:\n"
        "  --help                 this text\n"
        "  --version              the version\n"
        "  --check                whether this computer is ready for an exam: one line per\n"
        "                         item (display, input lock, server keys, SysRq, grab\n"
        "                         breaking, config.ini, login service, invigilator list,\n"
        "                         ports, clock, disk space, Chinese font), each \"ready\",\n"
        "                         \"warning\" or \"NOT READY\", then what to do. Run it in the\n"
        "                         examinee's desktop session; it changes nothing and needs\n"
        "                         no root. %s=FOLDER (for tests only)\n"
        "                         reads the configuration files under FOLDER instead of /.\n"
        "  --screenshots FOLDER   writes a picture of each window into FOLDER and ends\n"
        "\n"
        "Configuration: %s/config.ini, section [Server] key IP (the exam server; default\n"
        "  127.0.0.1) and section [Invigilator] key Allow (who may collect and finish).\n"
        "  EXAMCLIENT_CONFIG_DIR names another folder.\n"
        "Log: one file per run, in the first usable folder of %s\n"
        "  (EXAMCLIENT_LOG_DIR names another one), and every line on standard error.\n"
        "Network: connects to the exam server on TCP ports 19730-19736 and to the paper\n"
        "  service on 127.0.0.1:19733; listens on 18730 (collect) and 18731 (finish).\n"
        "\n"
        "Ending the client after an exam: the end page stays and keyboard and mouse stay\n"
        "locked until the client is ended from outside. Once the invigilator's side has\n"
        "collected the answers (examroom collect or finish shows the computer as verified),\n"
        "end it from another computer, for example: ssh SEAT pkill -TERM -x examclient\n"
        "(or from the desktop session's manager). The answer archive and the paper folder\n"
        "stay on disk.\n"
        "\n"
        "Exit status: 0 when the last window was closed, and after --help or --version;\n"
        "--check: 0 when every item is ready, %d when an item is NOT READY, %d when the\n"
        "worst is a warning;\n"
        "%d for an option it does not know; %d when there is no display to show its windows on;\n"
        "255 after the error box (\"错误\"); ended by SIGTERM, SIGINT or SIGHUP, it ends by that\n"
        "signal after a log line (status 143, 130 or 129 in a shell).\n",
        exam::readiness::CheckRootVariable, exam::configFolder().c_str(),
        exam::logFolderDescription().c_str(), exam::kCheckNotReady, exam::kCheckWarnings,
        kUsageError, kNoDisplay));
}

}  // namespace

int main(int argc, char* argv[]) {
    const bool screenshots = argc == 3 && std::strcmp(argv[1], "--screenshots") == 0;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printHelp();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        exam::writeStandardOutput(exam::format("examclient %s\n", exam::kVersion));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return exam::runCheck();
    if (argc > 1 && !screenshots) {
        exam::writeStandardError(exam::format(
            "examclient: unknown option \"%s\" (examclient --help lists them)\n", argv[1]));
        return kUsageError;
    }
    if (!screenshots) {
        exam::openLogFile("examclient");
        const char* display = std::getenv("DISPLAY");
        exam::logf("start", "examclient %s starts: process %ld, display %s, configuration "
                   "folder %s, log file %s", exam::kVersion, exam::detail::currentProcessId(),
                   display && *display ? display : "(none)", exam::configFolder().c_str(),
                   exam::logFilePath().empty() ? "(none)" : exam::logFilePath().c_str());
    }
    if (const std::string problem = exam::displayProblem(); !problem.empty()) {
        exam::logf("start", "examclient cannot start: %s", problem.c_str());
        return kNoDisplay;
    }
    if (screenshots) return exam::runScreenshots(argc, argv, argv[2]);
    return exam::runClient(argc, argv);
}
