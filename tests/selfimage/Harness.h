// What the process tests share: a fresh work folder whose name holds a blank,
// copies of the probe program, its log, and starting and reaping the processes
// of an exchange. The test process makes itself the subreaper of everything it
// starts, so the detached temporary copy and restarted program become its
// children and every exchange can be waited for to its end, with a bound.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>
#include <sys/types.h>

namespace Harness {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
bool Exists(const std::string& path);
unsigned Mode(const std::string& path);
// Names in a folder, sorted, with each file's size and content digest.
std::string Snapshot(const std::string& dir);

// A fresh folder "<tmp>/tavelk-XXXXXX/work dir/"; removed with all it holds.
class TWorkDir {
public:
    TWorkDir();
    ~TWorkDir();
    std::string Work;  // ends with '/'
    std::string Outer; // ends with '/': for output files outside Work
    void Reset();      // empties Work (also where a file system is mounted on it)
};

// A child of the test's that lives beside the exchanges (the daemon of a
// file system mounted for the test): never waited for, reaped or killed by
// WaitAll, RunProgram and Children. 0 for none.
void KeepChild(pid_t pid);
// Our children right now but the kept one: with the subreaper set, the
// temporary copy and the restarted program become our children as soon as
// they are detached.
std::set<pid_t> Children();

struct TLogEntry {
    std::string Event;
    pid_t Pid = 0;
    long long Ns = 0;
    std::string Arg;
    std::string Name;
};
// The probe's log, "probe.log" in dir: the probe writes it in its own folder,
// or in the one TAVELK_PROBE_LOG_DIR names (ending with '/').
std::vector<TLogEntry> ReadLog(const std::string& dir);

// Starts program with one argument (none when empty) in dir, with extra
// environment entries "NAME=value", standard output and error to the files.
pid_t Start(const std::string& dir, const std::string& program, const std::string& argument,
            const std::vector<std::string>& env, const std::string& outFile, const std::string& errFile);

// Reaps children until none is left but the kept one; false when the bound
// passed first (then every other child, and every process named in the log
// of dir, is killed and reaped).
bool WaitAll(std::chrono::milliseconds bound, const std::string& dir, std::vector<pid_t>* reaped = nullptr);

// Runs program to its end (and all it starts); returns its exit status, or -1
// when the bound passed. Standard output is returned in *out when given.
int RunProgram(const std::string& dir, const std::string& program, const std::string& argument,
        const std::vector<std::string>& env = {}, std::string* out = nullptr, std::string* err = nullptr,
        std::chrono::milliseconds bound = std::chrono::seconds(20));

// The image the probe commits: the program's bytes without the probe's
// blocks, then "HTMLData" with the payload (none when it is empty, as a
// Purge stores), "Left" 323, "Top" -4.
std::string CommittedImage(const std::string& programImage, const std::string& payload);

} // namespace Harness
