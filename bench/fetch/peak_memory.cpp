// The peak memory of each process of a Fetch. A Fetch runs three processes
// one after the other, each started by the one before and each outliving its
// starter: the program that fetches, the temporary copy and the restarted
// program. This program starts the first under ptrace, follows every process
// it and its descendants start, and stops each one at its exit, while its
// memory is still there, to read its peak resident memory (VmHWM). One line
// per process goes to FILE as it ends:
//   fetching KB | temporary KB | restarted KB
// The first is the process started here, the temporary copy is told by its
// name ("temp0a0.exe"); any other is the restarted program. Ends when the last
// of them has ended (the caller ends the restarted program, by SIGTERM: a
// process killed by SIGKILL may end without the stop).
//
// Not ru_maxrss: a process started by vfork and exec (as posix_spawn does)
// inherits its starter's peak in it, so the temporary copy would report the
// fetching program's figure.
//
// Usage: peak_memory FILE PROGRAM [ARGUMENT...]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

std::string ProcFile(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

std::string NameOf(pid_t pid)
{
    std::ifstream comm(ProcFile(pid, "comm"));
    std::string name;
    std::getline(comm, name);
    return name;
}

long PeakKb(pid_t pid)
{
    std::ifstream status(ProcFile(pid, "status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 2;
    }
    // Orphans come to us, so that the loop below sees every process end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    const pid_t first = fork();
    if (first == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    if (first < 0 || waitpid(first, &status, 0) != first || !WIFSTOPPED(status)) {
        std::fprintf(stderr, "cannot start %s\n", argv[2]);
        return 2;
    }
    const long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;
    ptrace(PTRACE_SETOPTIONS, first, nullptr, reinterpret_cast<void*>(options));
    ptrace(PTRACE_CONT, first, nullptr, nullptr);

    // Processes that have had their first stop: a new tracee begins with a
    // SIGSTOP of the tracing's own, which is not passed on.
    std::set<pid_t> known{first};
    for (;;) {
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; // nothing left to follow
        }
        if (!WIFSTOPPED(status))
            continue; // ended: its line is written
        const int signal = WSTOPSIG(status);
        const int event = status >> 16;
        int pass = 0;
        if (signal == SIGTRAP && event == PTRACE_EVENT_EXIT) {
            const std::string name = NameOf(pid);
            const char* role = pid == first ? "fetching" : name == "temp0a0.exe" ? "temporary" : "restarted";
            std::fprintf(out, "%s %ld\n", role, PeakKb(pid));
            std::fflush(out);
        } else if (signal == SIGTRAP && event != 0) {
            // fork, vfork or exec: the new process is followed on its own
        } else if (signal == SIGSTOP && known.insert(pid).second) {
            // the first stop of a new tracee
        } else {
            pass = signal;
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
    }
    std::fclose(out);
    return 0;
}
