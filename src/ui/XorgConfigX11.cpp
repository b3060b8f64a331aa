// The X server's configuration as the readiness check needs it: whether the server ignores the
// keys that switch to another virtual terminal (DontVTSwitch) and the one that ends it
// (DontZap), and which XKB options it gives to keyboards (an InputClass section). These hold
// whatever keymap a session loads later, but only from the server's next start.
//
// The files are read in Xorg's order: xorg.conf, then every *.conf of /etc/X11/xorg.conf.d, then
// of /usr/share/X11/xorg.conf.d, each folder by file name. A later setting of an option replaces
// an earlier one, and the options of a ServerLayout section override those of ServerFlags, as
// in Xorg. Option names match as Xorg matches them (case, blanks and underscores do not count),
// and a name with "No" in front sets the opposite.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "ui/ReadinessProbe.h"

namespace exam::readiness {
namespace {

// Words and quoted strings of one line, without its comment.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> result;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '#') break;
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '"') {
            const auto end = line.find('"', i + 1);
            result.push_back(line.substr(i + 1, end == std::string::npos ? std::string::npos
                                                                         : end - i - 1));
            i = end == std::string::npos ? line.size() : end + 1;
        } else {
            std::size_t end = i;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) &&
                   line[end] != '"' && line[end] != '#') {
                ++end;
            }
            result.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    return result;
}

// A name as Xorg compares names: lower case, without blanks and underscores.
std::string normalName(const std::string& name) {
    std::string result;
    for (const char c : name) {
        if (c != '_' && c != ' ' && c != '\t') result += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

std::optional<bool> booleanValue(const std::string& value) {
    const std::string v = normalName(value);
    if (v.empty() || v == "1" || v == "on" || v == "true" || v == "yes") return true;
    if (v == "0" || v == "off" || v == "false" || v == "no") return false;
    return {};
}

struct Flags {
    std::optional<XorgFlag> dontVTSwitch, dontZap;
};

void setFlag(Flags& flags, const std::vector<std::string>& t, const std::string& file) {
    if (t.size() < 2) return;
    std::string name = normalName(t[1]);
    bool invert = false;
    if (name.rfind("no", 0) == 0 && (name == "nodontvtswitch" || name == "nodontzap")) {
        name.erase(0, 2);
        invert = true;
    }
    std::optional<XorgFlag>* flag = name == "dontvtswitch" ? &flags.dontVTSwitch
                                  : name == "dontzap"      ? &flags.dontZap
                                                           : nullptr;
    if (!flag) return;
    const std::optional<bool> on = booleanValue(t.size() > 2 ? t[2] : std::string());
    if (on) *flag = XorgFlag{*on != invert, file};
}

}  // namespace

XorgConfigFacts readXorgConfig() {
    XorgConfigFacts facts;
    std::vector<std::string> files;
    for (const char* main : {"/etc/X11/xorg.conf", "/etc/xorg.conf"}) {
        std::string problem;
        if (readRootFile(main, &problem) || !problem.empty()) {
            files.push_back(main);
            break;
        }
    }
    for (const char* folder : {"/etc/X11/xorg.conf.d", "/usr/share/X11/xorg.conf.d"}) {
        for (const std::string& file : rootFilesIn(folder, ".conf")) files.push_back(file);
    }
    Flags serverFlags, layout;
    for (const std::string& file : files) {
        std::string problem;
        const auto contents = readRootFile(file, &problem);
        if (!contents) {
            facts.unreadable.push_back(file + ": " + (problem.empty() ? "cannot be read" : problem));
            continue;
        }
        facts.files.push_back(file);
        std::istringstream lines(*contents);
        std::string section;  // normalised name of the section the line is in
        int subsections = 0;
        bool keyboardClass = false;
        std::optional<std::string> classOptions;
        for (std::string line; std::getline(lines, line);) {
            const std::vector<std::string> t = tokens(line);
            if (t.empty()) continue;
            const std::string keyword = normalName(t[0]);
            if (keyword == "section") {
                section = t.size() > 1 ? normalName(t[1]) : std::string();
                subsections = 0;
                keyboardClass = false;
                classOptions.reset();
            } else if (keyword == "subsection") {
                ++subsections;
            } else if (keyword == "endsubsection") {
                subsections = std::max(0, subsections - 1);
            } else if (keyword == "endsection") {
                if (section == "inputclass" && keyboardClass && classOptions) {
                    facts.keyboardXkbOptions = classOptions;
                    facts.keyboardXkbOptionsFile = file;
                }
                section.clear();
            } else if (subsections == 0 && keyword == "option" && section == "serverflags") {
                setFlag(serverFlags, t, file);
            } else if (subsections == 0 && keyword == "option" && section == "serverlayout") {
                setFlag(layout, t, file);
            } else if (section == "inputclass" && keyword == "matchiskeyboard") {
                keyboardClass = booleanValue(t.size() > 1 ? t[1] : std::string()).value_or(false);
            } else if (section == "inputclass" && keyword == "option" && t.size() > 2 &&
                       normalName(t[1]) == "xkboptions") {
                classOptions = t[2];
            }
        }
    }
    facts.dontVTSwitch = layout.dontVTSwitch ? layout.dontVTSwitch : serverFlags.dontVTSwitch;
    facts.dontZap = layout.dontZap ? layout.dontZap : serverFlags.dontZap;
    return facts;
}

}  // namespace exam::readiness
