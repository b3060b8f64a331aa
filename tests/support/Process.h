// Other programs run by the tests (the tools that check our archives, the program under test in
// a child process), each with a watchdog: a hang fails the test instead of stalling it.
// Implemented per platform (ProcessPosix.cpp).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace exam::test {

struct Run {
    bool started = false;
    bool finished = false;  // false: killed by the watchdog
    bool crashed = false;   // ended by a signal (`signal`): exitCode means nothing then
    int exitCode = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// The exit status the platform reports for a program that ended with exit(-1).
extern const int kExitMinusOne;

struct RunOptions {
    std::chrono::milliseconds watchdog{60000};
    std::vector<std::pair<std::string, std::string>> environment;  // set (or, empty, unset)
    std::string input;  // written to its standard input, which is then closed
};

// Runs `program` (found on the PATH when it has no folder) with `args` to its end.
Run run(const std::string& program, const std::vector<std::string>& args,
        const RunOptions& options = {});

// A program that runs while the test goes on: started at once, its standard output read line by
// line, ended by the test.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();  // kills it if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // The next line of its standard output, without the line end; false on the time-out or
    // when the output has ended.
    bool readLine(std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Closes its standard input.
    void closeInput();
    void kill();
    // Waits for its end; false on the time-out.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    // Reads what the output has ready, waiting until `deadline` for some, into buffered_; false
    // when nothing came by then or the output has ended.
    bool readSome(std::chrono::steady_clock::time_point deadline);

    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool ended_ = false;
};

}  // namespace exam::test
