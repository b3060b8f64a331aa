// Running programs on Windows: CreateProcessW with the standard streams through pipes, read by
// threads of their own until the program ends or the watchdog ends it (TerminateProcess).
#include "Process.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/Utf16.h"

namespace exam::test {
namespace {

using Clock = std::chrono::steady_clock;

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
    std::wstring line = quoted(utf8ToUtf16(program));
    for (const std::string& a : args) line += L" " + quoted(utf8ToUtf16(a));
    return line;
}

// This process's environment with `changes` made (an empty value removes the variable).
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> variables(
        [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    wchar_t* strings = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; entry && *entry; entry += wcslen(entry) + 1) {
        const std::wstring text = entry;
        const std::size_t equals = text.find(L'=', 1);  // "=C:=C:\..." entries start with '='
        if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    if (strings) ::FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            variables.erase(utf8ToUtf16(name));
        } else {
            variables[utf8ToUtf16(name)] = utf8ToUtf16(value);
        }
    }
    std::wstring block;
    for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
    return block + L'\0';
}

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

// A pipe whose `childEnd` (read or write) the child inherits.
bool makePipe(Pipe& pipe, bool childReads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(&pipe.read, &pipe.write, &inherit, 0)) return false;
    ::SetHandleInformation(childReads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
    return true;
}

void closeHandle(HANDLE& handle) {
    if (handle) ::CloseHandle(handle);
    handle = nullptr;
}

// Starts the program; the pipes' parent ends come back (null where not asked for).
HANDLE spawn(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& environment, HANDLE* in,
             HANDLE* out, HANDLE* err, DWORD* id) {
    Pipe inPipe, outPipe, errPipe;
    if ((in && !makePipe(inPipe, true)) || (out && !makePipe(outPipe, false)) ||
        (err && !makePipe(errPipe, false))) {
        return nullptr;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    const HANDLE none = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
    ::SetHandleInformation(none, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    startup.hStdInput = in ? inPipe.read : none;
    startup.hStdOutput = out ? outPipe.write : none;
    startup.hStdError = err ? errPipe.write : none;
    std::wstring line = commandLine(program, args);
    std::wstring block = environmentBlock(environment);
    PROCESS_INFORMATION started{};
    const BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                     nullptr, &startup, &started);
    ::CloseHandle(none);
    closeHandle(inPipe.read);
    closeHandle(outPipe.write);
    closeHandle(errPipe.write);
    if (!ok) {
        closeHandle(inPipe.write);
        closeHandle(outPipe.read);
        closeHandle(errPipe.read);
        return nullptr;
    }
    ::CloseHandle(started.hThread);
    if (in) *in = inPipe.write;
    if (out) *out = outPipe.read;
    if (err) *err = errPipe.read;
    if (id) *id = started.dwProcessId;
    return started.hProcess;
}

void readAll(HANDLE from, std::string& into) {
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

void decode(DWORD status, Run& r) {
    r.exitCode = static_cast<int>(status);
    // Windows has no signals: a program that faulted ends with an NTSTATUS error code.
    r.crashed = status >= 0xC0000000u && status != 0xFFFFFFFFu;
}

// The processes of the Child objects, by their id.
std::mutex childrenLock;
std::map<int, HANDLE>& childProcesses() {
    static std::map<int, HANDLE> processes;
    return processes;
}

HANDLE childProcess(int id) {
    const std::lock_guard<std::mutex> hold(childrenLock);
    const auto found = childProcesses().find(id);
    return found == childProcesses().end() ? nullptr : found->second;
}

}  // namespace

// exit(-1) leaves the exit code 0xFFFFFFFF.
const int kExitMinusOne = -1;

void setVariable(const char* name, const std::string& value) {
    // The C runtime's copy (TZ, getenv) and the process's (GetEnvironmentVariableW) alike.
    ::_wputenv_s(utf8ToUtf16(name).c_str(), utf8ToUtf16(value).c_str());
    ::SetEnvironmentVariableW(utf8ToUtf16(name).c_str(), utf8ToUtf16(value).c_str());
}

void unsetVariable(const char* name) {
    ::_wputenv_s(utf8ToUtf16(name).c_str(), L"");
    ::SetEnvironmentVariableW(utf8ToUtf16(name).c_str(), nullptr);
}

bool makeNamedPipe(const std::filesystem::path&) { return false; }

bool runningUnderWine() {
    // Wine's ntdll has an export of its own that Windows' lacks.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

Run run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    Run r;
    HANDLE in = nullptr, out = nullptr, err = nullptr;
    const HANDLE process = spawn(program, args, options.environment, &in, &out, &err, nullptr);
    if (!process) return r;
    r.started = true;
    std::thread outReader([&] { readAll(out, r.out); });
    std::thread errReader([&] { readAll(err, r.err); });
    std::thread writer([&] {
        DWORD n = 0;
        std::string_view input = options.input;
        while (!input.empty() && ::WriteFile(in, input.data(), static_cast<DWORD>(input.size()), &n, nullptr)) {
            input.remove_prefix(n);
        }
        closeHandle(in);
    });
    const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(options.watchdog.count()));
    r.finished = waited == WAIT_OBJECT_0;
    if (!r.finished) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, INFINITE);
    }
    writer.join();
    // The pipes end when the program and whatever inherited them from it have ended.
    outReader.join();
    errReader.join();
    DWORD status = 0;
    ::GetExitCodeProcess(process, &status);
    decode(status, r);
    ::CloseHandle(process);
    closeHandle(out);
    closeHandle(err);
    return r;
}

Child::Child(const std::string& program, const std::vector<std::string>& args) {
    HANDLE in = nullptr, out = nullptr;
    DWORD id = 0;
    const HANDLE process = spawn(program, args, {}, &in, &out, nullptr, &id);
    if (!process) return;
    pid_ = static_cast<int>(id);
    {
        const std::lock_guard<std::mutex> hold(childrenLock);
        childProcesses()[pid_] = process;
    }
    input_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(in), _O_WRONLY | _O_BINARY);
    output_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(out), _O_RDONLY | _O_BINARY);
}

Child::~Child() {
    if (pid_ > 0 && !ended_) {
        kill();
        wait();
    }
    for (int fd : {input_, output_}) {
        if (fd >= 0) ::_close(fd);
    }
    if (pid_ > 0) {
        const std::lock_guard<std::mutex> hold(childrenLock);
        const auto found = childProcesses().find(pid_);
        if (found != childProcesses().end()) {
            ::CloseHandle(found->second);
            childProcesses().erase(found);
        }
    }
}

bool Child::readSome(Clock::time_point deadline) {
    for (;;) {
        if (output_ < 0 || Clock::now() >= deadline) return false;
        const auto pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(output_));
        DWORD waiting = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
            ::_close(output_);
            output_ = -1;
            return false;
        }
        if (waiting == 0) {
            ::Sleep(5);
            continue;
        }
        char buffer[4096];
        DWORD n = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(waiting, sizeof buffer), &n, nullptr) || n == 0) {
            ::_close(output_);
            output_ = -1;
            return false;
        }
        buffered_.append(buffer, n);
        return true;
    }
}

void Child::closeInput() {
    if (input_ >= 0) ::_close(input_);
    input_ = -1;
}

void Child::kill() {
    if (pid_ <= 0 || ended_) return;
    if (const HANDLE process = childProcess(pid_)) ::TerminateProcess(process, 1);
}

bool Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || ended_) return true;
    const HANDLE process = childProcess(pid_);
    if (!process || ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        ended_ = true;
        return true;
    }
    return false;
}

}  // namespace exam::test
