// Running programs on POSIX systems: fork and exec, the standard streams through pipes read
// with poll() until the program ends or the watchdog kills it.
#include "Process.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace exam::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Forks `program`; the pipes' parent ends come back (-1 where not asked for).
int spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& environment, int* in, int* out,
          int* err) {
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if ((in && ::pipe2(inPipe, O_CLOEXEC) != 0) || (out && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (err && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        return -1;
    }
    std::vector<char*> argv = argvOf(program, args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (in) ::dup2(inPipe[0], STDIN_FILENO);
        if (out) ::dup2(outPipe[1], STDOUT_FILENO);
        if (err) ::dup2(errPipe[1], STDERR_FILENO);
        for (const auto& [name, value] : environment) {
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    for (int fd : {inPipe[0], outPipe[1], errPipe[1]}) {
        if (fd >= 0) ::close(fd);
    }
    if (in) *in = inPipe[1];
    if (out) *out = outPipe[0];
    if (err) *err = errPipe[0];
    return pid;
}

void decode(int status, Run& r) {
    if (WIFSIGNALED(status)) {
        r.crashed = true;
        r.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    }
}

}  // namespace

const int kExitMinusOne = 255;

void setVariable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unsetVariable(const char* name) { ::unsetenv(name); }

bool runningUnderWine() { return false; }

bool makeNamedPipe(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

Run run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    Run r;
    int in = -1, out = -1, err = -1;
    const int pid = spawn(program, args, options.environment, &in, &out, &err);
    if (pid <= 0) return r;
    r.started = true;
    ::signal(SIGPIPE, SIG_IGN);
    std::string_view input = options.input;
    if (input.empty()) {
        ::close(in);
        in = -1;
    } else {
        ::fcntl(in, F_SETFL, O_NONBLOCK);
    }
    const auto deadline = Clock::now() + options.watchdog;
    bool timedOut = false;
    while (out >= 0 || err >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? out : err) = -1;
            }
        }
        if (in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(in, input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 || input.empty()) {
                ::close(in);
                in = -1;
            }
        }
    }
    if (timedOut) ::kill(pid, SIGKILL);
    for (int fd : {in, out, err}) {
        if (fd >= 0) ::close(fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.finished = !timedOut;
    decode(status, r);
    return r;
}

Child::Child(const std::string& program, const std::vector<std::string>& args) {
    pid_ = spawn(program, args, {}, &input_, &output_, nullptr);
}

Child::~Child() {
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    for (int fd : {input_, output_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool Child::readSome(Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (output_ < 0 || left.count() <= 0) return false;
        pollfd entry{output_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(output_);
            output_ = -1;
            return false;
        }
        buffered_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
}

void Child::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void Child::kill() {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
}

bool Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || ended_) return true;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            ended_ = true;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

}  // namespace exam::test
