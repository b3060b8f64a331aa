// The readiness check's items of a Windows desktop: the desktop the windows appear on, the input
// lock (BlockInput, which needs an elevated process) taken and let go, and the Ctrl+Alt+Del
// screen, which no program can keep away: the sequence lifts the lock until the console applies
// it again (within a second), and what the screen offers is the examinee's to use meanwhile.
// Also what a Windows technician does about the portable items' findings.
#include <windows.h>

#include <optional>

#include "clock/InputLock.h"
#include "core/SystemError.h"
#include "ui/DisplayCheck.h"
#include "ui/ReadinessItems.h"

namespace exam::readiness {
namespace {

constexpr const char* kDesktopRemedy =
    "run the check, and the client, in the examinee's own session at the computer itself";

ReadinessItem desktopItem() {
    if (const std::string problem = displayProblem(); !problem.empty()) {
        return item("desktop", Verdict::NotReady, problem, kDesktopRemedy);
    }
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    if (::GetSystemMetrics(SM_REMOTESESSION)) {
        return item("desktop", Verdict::Warning, format("a Remote Desktop session (session %lu): the "
                    "input lock would hold the remote connection, not the computer's own keyboard "
                    "and mouse", static_cast<unsigned long>(session)), kDesktopRemedy);
    }
    return item("desktop", Verdict::Ready, format("the interactive desktop of session %lu, at the "
                "computer's own console", static_cast<unsigned long>(session)));
}

// Whether this process runs elevated (a full administrator's token): BlockInput refuses anything
// less. Nothing when it cannot be told, with why.
std::optional<bool> elevated(std::string& problem) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        problem = systemErrorText(::GetLastError());
        return {};
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool read = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    if (!read) problem = systemErrorText(::GetLastError());
    ::CloseHandle(token);
    if (!read) return {};
    return elevation.TokenIsElevated != 0;
}

ReadinessItem lockItem() {
    // Looked up here rather than through the lock, whose binding failure is the client's fatal
    // stop: the check reports it instead.
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");  // loaded: the program's windows use it
    if (!user32 || !::GetProcAddress(user32, "BlockInput")) {
        return item("input lock", Verdict::NotReady, "user32.dll has no BlockInput: the client "
                    "would stop at its first lock", "repair the Windows installation (sfc /scannow)");
    }
    const char* const runAsAdministrator =
        "start examclient as administrator (its manifest asks for it: confirm the prompt; the "
        "examinee's account cannot, so start it from an administrator's account or a task set to "
        "run with the highest privileges)";
    std::string problem;
    const std::optional<bool> isElevated = elevated(problem);
    if (isElevated && !*isElevated) {
        return item("input lock", Verdict::NotReady, "this process is not elevated, and BlockInput "
                    "refuses any process that is not", runAsAdministrator);
    }
    blockInput(true);
    const LockOutcome taken = lastLockOutcome();
    blockInput(false);
    const LockOutcome released = lastLockOutcome();
    const std::string elevation =
        isElevated ? std::string("elevated") : "elevation unknown: " + problem;
    if (!taken.taken) {
        return item("input lock", Verdict::NotReady, "refused (" + elevation + "): " + taken.problem,
                    runAsAdministrator + std::string("; close any other program that blocks input"));
    }
    if (!released.taken) {
        return item("input lock", Verdict::NotReady, "taken, but the release failed: " +
                    released.problem, "check again; if it stays so, sign out and in again");
    }
    return item("input lock", Verdict::Ready, "BlockInput taken and let go (" + elevation + ")");
}

// Whether a policy value is in force: the machine's entry where it has one (it takes precedence),
// otherwise this user's, where the policy is one of the user's.
bool policySet(const wchar_t* key, const wchar_t* name, bool userPolicy) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        if (root == HKEY_CURRENT_USER && !userPolicy) break;
        DWORD value = 0;
        DWORD size = sizeof value;
        if (::RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS) {
            return value != 0;
        }
    }
    return false;
}

ReadinessItem secureAttentionItem() {
    constexpr const wchar_t* kSystem = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
    constexpr const wchar_t* kExplorer = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
    struct Option {
        const char* what;        // as the screen shows it
        const wchar_t* key;
        const wchar_t* value;    // the policy value that removes it
        bool userPolicy;         // set for a user too (else the machine's only)
        bool wayOut;             // leads away from the locked console
    };
    const Option options[] = {
        {"Task Manager", kSystem, L"DisableTaskMgr", true, true},
        {"Switch user", kSystem, L"HideFastUserSwitching", false, true},
        {"Sign out", kExplorer, L"NoLogoff", true, true},
        {"Lock", kSystem, L"DisableLockWorkstation", true, false},
        {"Change a password", kSystem, L"DisableChangePassword", true, false},
        {"Shut down", kExplorer, L"NoClose", true, false},
    };
    std::vector<std::string> open, removed;
    bool wayOut = false;
    for (const Option& option : options) {
        if (policySet(option.key, option.value, option.userPolicy)) {
            removed.push_back(option.what);
        } else {
            open.push_back(option.what);
            wayOut = wayOut || option.wayOut;
        }
    }
    const std::string lifts = "Ctrl+Alt+Del lifts the input lock until the console applies it "
                              "again (within a second)";
    if (open.empty()) {
        return item("Ctrl+Alt+Del", Verdict::Ready, lifts + "; its screen offers nothing but Cancel "
                    "(" + join(removed, ", ") + " removed by policy)");
    }
    return item("Ctrl+Alt+Del", wayOut ? Verdict::NotReady : Verdict::Warning,
                lifts + ", and its screen offers " + join(open, ", ") +
                    (removed.empty() ? std::string() : " (removed by policy: " + join(removed, ", ") + ")"),
                "remove them for the examinee's user by Group Policy: User Configuration > "
                "Administrative Templates > System > Ctrl+Alt+Del Options (Task Manager, Lock, "
                "Change Password, Logoff), Computer Configuration > Administrative Templates > "
                "System > Logon > Hide entry points for Fast User Switching, User Configuration > "
                "Administrative Templates > Start Menu and Taskbar > Remove and prevent access to "
                "the Shut Down commands; where the edition has it, Keyboard Filter can block "
                "Ctrl+Alt+Del itself");
}

}  // namespace

std::vector<ReadinessItem> desktopItems() {
    return {desktopItem(), lockItem(), secureAttentionItem()};
}

const Remedies& remedies() {
    static const Remedies windows{
        "find the program that holds the port (netstat -abno | findstr :18730, as administrator) "
        "and end it: an examclient of an earlier exam still running?",
        "let the Windows Time service follow the exam room's time source (w32tm /config "
        "/manualpeerlist:ADDRESS /syncfromflags:manual /update, as administrator, with the service "
        "started and set to start automatically), then w32tm /resync and check again",
        "install the SimSun font, which the windows use; Chinese editions of Windows have it"};
    return windows;
}

std::string readableFileRemedy(const std::string& path) {
    return "let the examinee's user read it (Properties > Security of " + path + ")";
}

}  // namespace exam::readiness
