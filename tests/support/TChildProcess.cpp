// Child processes: fork and exec with only async-signal-safe calls in the
// child, because the tests that start servers have threads of their own.
#include "TChildProcess.h"

#include "LoopbackNet.h"
#include "TestData.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// O_CLOEXEC keeps the descriptor out of programs that other threads may start at the same moment.
int OpenOrThrow(const char* path, int flags, mode_t mode = 0)
{
    const int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), std::string("open ") + path);
    return fd;
}

// Forks and execs; in the child, stdin/stdout/stderr become the given fds and
// every other descriptor is closed.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err)
{
    // The lookup and the argument array allocate memory, so both are finished before fork; in the
    // child of a threaded process another thread's lock on the heap could be held forever.
    const std::string program = TChildProcess::FindProgram(argv.at(0));
    if (program.empty())
        throw std::runtime_error("program not found: " + argv.at(0));
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the exec; execv needs the null
    // pointer at the end.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    // The child reports a failed exec through this pipe; its end closes on a
    // successful exec. Waiting for that end means that when Spawn returns the
    // child no longer holds any of our descriptors: until exec it would, and a
    // look at its open sockets could mistake ours for its own.
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");

    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // A group of its own, with the child's pid as its id, lets Stop and Running reach its
        // descendants with kill(-FPid) without touching the tests.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal will come. The changed
        // parent pid reveals that, and the child leaves by itself.
        if (getppid() != parent)
            _exit(127);
        // A blocked signal mask and an ignored SIGPIPE both survive exec, so they are reset here;
        // otherwise the program might not react to the SIGTERM that is meant to stop it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // The report pipe moves to descriptor 3, just above the standard three, so that one range
        // covers all the rest. dup3 rejects equal descriptors, hence the test for 3; there the
        // flag from pipe2 still applies.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0
            || (report[1] != 3 && dup3(report[1], 3, O_CLOEXEC) < 0))
            _exit(127);
        close_range(4, ~0U, 0);
        execv(program.c_str(), args.data());
        const int error = errno;
        (void)!write(3, &error, sizeof error);
        // _exit skips exit handlers and stdio buffers, which are copies of the parent's and must
        // not run or be flushed twice.
        _exit(127);
    }
    // Also from the parent, so a signal to the group cannot race the child's setpgid.
    setpgid(pid, pid);
    // The parent's own write end has to go first, or the read below would never see the end of the
    // pipe.
    close(report[1]);
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // Bytes in the pipe mean that execv failed and carry its errno. The child is reaped before the
    // throw, so no zombie remains.
    if (got > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(error, std::generic_category(), "exec " + program);
    }
    return pid;
}

std::string ReadAllFd(int fd)
{
    std::string bytes;
    // The child wrote through the same open file, so the shared offset stands at the end of its
    // output and must be rewound.
    lseek(fd, 0, SEEK_SET);
    char buffer[1 << 14];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

} // namespace

// A name with a slash is taken as a path and checked alone; other names are tried in each
// directory in order, and the first executable wins. Returns an empty string when none is found.
std::string TChildProcess::FindProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    std::string dirs;
    if (const char* path = std::getenv("PATH"))
        dirs = path;
    // Servers live in sbin, which is not in every user's PATH.
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // Without a further colon find gives npos, which min turns into the end of the list; start
        // then passes the size and the loop ends.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

TChildProcess::TChildProcess(const std::vector<std::string>& argv, const std::string& logPath)
{
    const int in = OpenOrThrow("/dev/null", O_RDONLY);
    int log = -1;
    try {
        log = OpenOrThrow(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Both output streams share one descriptor, opened for appending, so their lines land in
        // the same log in the order written. After Spawn the child has its own copies and the
        // parent closes these.
        FPid = Spawn(argv, in, log, log);
    } catch (...) {
        close(in);
        if (log >= 0)
            close(log);
        throw;
    }
    close(in);
    close(log);
}

TChildProcess::~TChildProcess()
{
    Stop();
}

TChildProcess::TChildProcess(TChildProcess&& other) noexcept
    : FPid(other.FPid), FStatus(other.FStatus)
{
    // With the pid gone, the destructor of the moved-from object finds nothing to stop.
    other.FPid = -1;
}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far is stopped and reaped before its pid is overwritten.
        Stop();
        FPid = other.FPid;
        FStatus = other.FStatus;
        other.FPid = -1;
    }
    return *this;
}

// Also does the reaping: the first call that finds the child ended kills the rest of its group and
// stores the status. Once FStatus is set no signal is sent to FPid again, as the system may reuse
// the number.
bool TChildProcess::Running()
{
    if (FPid <= 0 || FStatus)
        return false;
    siginfo_t info{};
    // Look without reaping: while the child is a zombie its id cannot be
    // reused, so the signal to its group reaches only what it left behind.
    if (waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != ECHILD)
            return true;
        // Reaped elsewhere (SIGCHLD ignored): it is gone all the same.
        FStatus = -1;
        return false;
    }
    // With WNOHANG, waitid also succeeds when nothing has ended yet; si_pid then keeps the zero
    // set above.
    if (info.si_pid != FPid)
        return true;
    kill(-FPid, SIGKILL);
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FStatus = status;
    return false;
}

// The signal goes to the child alone, to let it end in order; after graceMs the whole group gets
// SIGKILL. A grace of 0 skips the waiting loop.
void TChildProcess::Stop(int signal, int graceMs)
{
    if (!Running())
        return;
    kill(FPid, signal);
    const auto deadline = TClock::now() + std::chrono::milliseconds(graceMs);
    while (TClock::now() < deadline) {
        if (!Running())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(-FPid, SIGKILL);
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FStatus = status;
}

TRunResult TChildProcess::Run(const std::vector<std::string>& argv, int timeoutMs, const std::string& stdinBytes)
{
    // Memory files instead of pipes: no reader thread, and no deadlock when
    // the program writes more than a pipe holds.
    const int in = memfd_create("stdin", MFD_CLOEXEC);
    const int out = memfd_create("stdout", MFD_CLOEXEC);
    const int err = memfd_create("stderr", MFD_CLOEXEC);
    TRunResult result;
    try {
        if (in < 0 || out < 0 || err < 0)
            throw std::system_error(errno, std::generic_category(), "memfd_create");
        if (!stdinBytes.empty()
            && write(in, stdinBytes.data(), stdinBytes.size()) != static_cast<ssize_t>(stdinBytes.size()))
            throw std::system_error(errno, std::generic_category(), "write stdin");
        // The child inherits this offset, so without the rewind it would start reading at the end
        // of its input.
        lseek(in, 0, SEEK_SET);
        // Declared inside the try block so that an exception stops the child before the handler
        // closes the files.
        TChildProcess child;
        child.FPid = Spawn(argv, in, out, err);
        const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
        while (child.Running()) {
            if (TClock::now() >= deadline) {
                result.TimedOut = true;
                child.Stop(SIGKILL, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const int status = child.WaitStatus().value_or(-1);
        // ExitCode is -1 after a timeout, a death by signal or an unknown status. A program that
        // calls exit(3) gives 3; output written before a timeout is still returned.
        result.ExitCode = (!result.TimedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
        result.Out = ReadAllFd(out);
        result.Err = ReadAllFd(err);
    } catch (...) {
        for (int fd : {in, out, err})
            if (fd >= 0)
                close(fd);
        throw;
    }
    for (int fd : {in, out, err})
        close(fd);
    return result;
}

namespace {

// A log that cannot be read appears as "(none)", so that collecting logs for an error message does
// not itself throw.
std::string ReadLogs(const std::vector<std::string>& logPaths)
{
    std::string text;
    for (const std::string& path : logPaths) {
        text += "--- " + path + "\n";
        try {
            text += ReadTestFile(path);
        } catch (const std::exception&) {
            text += "(none)\n";
        }
    }
    return text;
}

} // namespace

// Starts the server on a fresh port until the started process itself listens there. The server
// must stay in the foreground, because the check looks only at the pid started here. logPaths must
// not be empty: the first receives stdout and stderr, the others are only read.
TStartedServer StartOnFreePort(const std::string& name,
                               const std::function<std::vector<std::string>(std::uint16_t port)>& makeArgv,
                               const std::vector<std::string>& logPaths, int timeoutMs)
{
    const int attempts = 8;
    std::string logs;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        TStartedServer server;
        server.Port = FreeLoopbackPort();
        const std::vector<std::string> argv = makeArgv(server.Port);
        // Emptied for each attempt, or the "Address already in use" of an earlier one would be
        // taken for a new conflict.
        for (const std::string& path : logPaths)
            truncate(path.c_str(), 0);
        server.Process = TChildProcess(argv, logPaths.at(0));
        const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
        bool conflict = false;
        while (TClock::now() < deadline) {
            if (ProcessListensOn(server.Process.Pid(), server.Port))
                return server;
            // An early exit for whatever reason counts as a conflict and leads to another attempt;
            // a lasting error shows in the last logs.
            if (!server.Process.Running()) {
                conflict = true;
                break;
            }
            // Some servers keep running after a failed bind, and then only the log tells.
            if (ReadLogs(logPaths).find("Address already in use") != std::string::npos) {
                conflict = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Stopped before the logs are read, so that they include its last lines.
        server.Process.Stop();
        logs = ReadLogs(logPaths);
        // A server that ran the whole time without listening is not tried again, which keeps the
        // wait near one timeoutMs instead of eight.
        if (!conflict)
            throw std::runtime_error(name + " did not listen on 127.0.0.1:" + std::to_string(server.Port)
                                     + " within " + std::to_string(timeoutMs) + " ms; its logs:\n" + logs);
    }
    throw std::runtime_error(name + " could not be started in " + std::to_string(attempts)
                             + " attempts; its last logs:\n" + logs);
}
