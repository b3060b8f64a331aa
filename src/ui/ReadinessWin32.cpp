// The readiness check's facts from Windows: the Windows Time service (its state and its
// settings in the registry) and the servers it names, free space, the current folder, the
// computer's name, and the fonts that write Simplified Chinese (GDI's font list).
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "core/SystemError.h"
#include "core/Utf16.h"
#include "ui/ReadinessProbe.h"

namespace exam::readiness {
namespace {

constexpr const wchar_t* kTimeSettings = L"SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";

// A string value of HKEY_LOCAL_MACHINE\`key`; nothing (and why) when it cannot be read.
std::optional<std::string> machineString(const wchar_t* key, const wchar_t* name, std::string& problem) {
    wchar_t value[1024] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    const LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr,
                                          value, &size);
    if (status != ERROR_SUCCESS) {
        problem = systemErrorText(static_cast<std::uint32_t>(status));
        return {};
    }
    return utf16ToUtf8(value);
}

// The state of the Windows Time service: whether it runs; nothing, with why in `problem`, when
// that cannot be told.
std::optional<bool> timeServiceRunning(std::string& problem) {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
        problem = systemErrorText(::GetLastError());
        return {};
    }
    std::optional<bool> running;
    SC_HANDLE service = ::OpenServiceW(manager, L"W32Time", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    if (!service) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            running = false;
            problem = "not installed";
        } else {
            problem = systemErrorText(error);
        }
    } else if (::QueryServiceStatus(service, &status)) {
        running = status.dwCurrentState == SERVICE_RUNNING;
        problem = *running ? "running" : "not running";
    } else {
        problem = systemErrorText(::GetLastError());
    }
    if (service) ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return running;
}

}  // namespace

std::string checkRoot() { return {}; }
std::string underRoot(const std::string& path) { return path; }

ClockFacts probeClock() {
    ClockFacts facts;
    facts.servicesLookedFor = "Windows Time";
    std::string state;
    const std::optional<bool> running = timeServiceRunning(state);
    std::string problem;
    const auto type = machineString(kTimeSettings, L"Type", problem);
    if (!type) {
        facts.status = "cannot read the Windows Time service's settings (HKLM\\SYSTEM\\"
                       "CurrentControlSet\\Services\\W32Time\\Parameters: " + problem + "); the "
                       "service is " + (running ? state : "of unknown state (" + state + ")");
    } else if (!running) {
        facts.status = "cannot read the Windows Time service's state (" + state + ")";
    } else {
        facts.kernelKnown = true;
        const bool syncs = *type != "NoSync";
        facts.synchronised = syncs && *running;
        facts.status = facts.synchronised
                           ? "kept by the Windows Time service (Type=" + *type + ")"
                           : "not synchronised: the Windows Time service is " +
                                 (syncs ? state : state + " and set not to synchronise (Type=NoSync)") +
                                 ", so this seat may start early or late";
    }
    if (type) {
        facts.services.push_back("Windows Time (Type=" + *type + ")");
        if (*type == "NT5DS") {
            facts.note = "Windows Time follows the domain's hierarchy (Type=NT5DS): its servers are "
                         "not named here";
        } else if (const auto servers = machineString(kTimeSettings, L"NtpServer", problem)) {
            // "host,0x9 other" : the flags after a comma are Windows Time's own.
            std::istringstream words(*servers);
            for (std::string word; words >> word;) {
                const std::string host = word.substr(0, word.find(','));
                if (!host.empty()) facts.servers.push_back({host, 123, "NtpServer"});
            }
        }
    }
    measureOffset(facts);
    return facts;
}

FolderSpace probeFolderSpace(const std::string& folder) {
    FolderSpace space;
    space.folder = folder;
    // A folder that does not exist yet is made by the client when it needs it: what counts then
    // is the nearest folder above it that exists.
    wchar_t full[MAX_PATH * 4] = {};
    if (::GetFullPathNameW(utf8ToUtf16(folder).c_str(), MAX_PATH * 4, full, nullptr) == 0) {
        space.problem = systemErrorText(::GetLastError());
        return space;
    }
    std::wstring path = full;
    for (;;) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) break;
        const auto slash = path.find_last_of(L"\\/");
        if (slash == std::wstring::npos) break;
        if (slash <= 2) {
            path.erase(slash + 1);  // the drive's root, "C:\"
            break;
        }
        path.erase(slash);
    }
    space.measuredAt = utf16ToUtf8(path);
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
        space.problem = systemErrorText(::GetLastError());
        return space;
    }
    space.known = true;
    space.freeBytes = available.QuadPart;
    // The folder's access list decides: a file made and gone at once says it.
    const std::wstring probe =
        path + L"\\.examclient-check-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    space.writable = file != INVALID_HANDLE_VALUE;
    if (space.writable) {
        ::CloseHandle(file);
    } else {
        space.problem = systemErrorText(::GetLastError());
    }
    return space;
}

std::string currentFolder() {
    wchar_t folder[MAX_PATH * 4] = {};
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 4, folder);
    return length == 0 || length >= MAX_PATH * 4 ? std::string(".") : utf16ToUtf8(folder);
}

std::string hostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return "(unknown)";
    return utf16ToUtf8(name);
}

FontFacts probeFonts() {
    FontFacts facts;
    facts.interfaceFamily = "SimSun";
    HDC screen = ::GetDC(nullptr);
    LOGFONTW wanted{};
    wanted.lfCharSet = GB2312_CHARSET;
    ::EnumFontFamiliesExW(
        screen, &wanted,
        [](const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM context) -> int {
            auto& found = *reinterpret_cast<FontFacts*>(context);
            std::wstring family = font->lfFaceName;
            if (family.empty() || family[0] == L'@') return 1;  // vertical variants
            const std::string name = utf16ToUtf8(family);
            for (const std::string& known : found.chineseFamilies) {
                if (known == name) return 1;
            }
            found.chineseFamilies.push_back(name);
            if (family == L"SimSun" || family == L"\x5B8B\x4F53") found.interfaceFont = true;
            return 1;
        },
        reinterpret_cast<LPARAM>(&facts), 0);
    ::ReleaseDC(nullptr, screen);
    return facts;
}

}  // namespace exam::readiness
