// Child processes for the fixtures: a server program running beside the test
// (nginx, tinyproxy), or a short command whose output the test inspects (curl).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct TRunResult {
    int ExitCode = -1;      // exit status, or -1 when killed by a signal or the time-out
    bool TimedOut = false;
    std::string Out;        // everything written to standard output
    std::string Err;        // everything written to standard error
};

class TChildProcess {
public:
    TChildProcess() = default;
    // Starts argv[0] (searched in PATH, /usr/sbin and /sbin) in a process
    // group of its own, with standard input from /dev/null and standard output
    // and error appended to logPath. The child receives SIGTERM if the thread
    // that started it dies, so a crashed test leaves no server behind.
    TChildProcess(const std::vector<std::string>& argv, const std::string& logPath);
    ~TChildProcess();
    TChildProcess(TChildProcess&& other) noexcept;
    TChildProcess& operator=(TChildProcess&& other) noexcept;
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Pid() const { return FPid; }
    // Whether the child still runs; reaps it when it has ended.
    bool Running();
    // The wait status once the child has ended and been reaped.
    std::optional<int> WaitStatus() const { return FStatus; }
    // Sends signal, waits up to graceMs for the end, then kills the whole
    // process group; always reaps the child. Does nothing once it has ended.
    void Stop(int signal = 15, int graceMs = 5000);

    // Runs argv to its end, with stdinBytes as its input, and returns what it
    // wrote; kills it after timeoutMs.
    static TRunResult Run(const std::vector<std::string>& argv, int timeoutMs = 30000,
                          const std::string& stdinBytes = {});

    // The full path of a program, as Start would run it; empty when missing.
    static std::string FindProgram(const std::string& name);

private:
    pid_t FPid = -1;
    std::optional<int> FStatus;
};

// Starts a server on a free loopback port. makeArgv writes the server's
// configuration for the port and returns its command line. The server's
// standard output and error go to logPaths[0]; every file of logPaths is
// emptied before each attempt and read when something goes wrong. When the
// server ends before it listens, or logs that the port was taken meanwhile,
// it is started again on another port (a bounded number of times). Ready
// when the child itself holds a listening socket on the port. Throws
// std::runtime_error with the logs' text when it cannot be started.
struct TStartedServer {
    TChildProcess Process;
    std::uint16_t Port = 0;
};
TStartedServer StartOnFreePort(const std::string& name,
                               const std::function<std::vector<std::string>(std::uint16_t port)>& makeArgv,
                               const std::vector<std::string>& logPaths, int timeoutMs = 15000);
