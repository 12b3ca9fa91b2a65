// Process and file helpers of the exchange tests; see Harness.h.
#include "Harness.h"

#include "SelfImage.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// Before any test runs: orphans of what we start are re-parented to us.
[[maybe_unused]] const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
} // namespace

namespace Harness {

// An empty file gives an empty string: copying zero characters sets the fail bit on s, which
// nobody looks at. Only a file that cannot be opened throws.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Removing the old name first gives the path a new inode, so a program still running from the old
// file neither blocks the write nor sees its content change.
void WriteFile(const std::string& path, const std::string& content, unsigned mode)
{
    ::unlink(path.c_str());
    {
        // The inner scope closes the stream before the mode is set; a program file still open for
        // writing could not be executed.
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

// A symbolic link counts as present even when its target is gone, since lstat does not follow it.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

unsigned Mode(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Gives a folder's state as one text, so that two states compare with ==. The names are appended
// to dir as they are, so dir must end in a slash. The map puts them in order, because readdir
// promises none. The mode is printed in decimal: 0644 shows as 420.
std::string Snapshot(const std::string& dir)
{
    std::map<std::string, std::string> entries;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string content = ReadFile(dir + name);
            entries[name] = std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>{}(content))
                + " " + std::to_string(Mode(dir + name));
        }
        ::closedir(d);
    }
    std::string s;
    for (const auto& [name, what] : entries)
        s += name + ": " + what + "\n";
    return s;
}

TWorkDir::TWorkDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavelk-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    Outer = pattern + "/";
    // The blank in the folder name makes every path below it one that has to survive quoting.
    Work = Outer + "work dir/";
    ::mkdir(Work.c_str(), 0755);
}

TWorkDir::~TWorkDir()
{
    const std::string cmd = "rm -rf '" + Outer + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

// Empties the work folder but keeps the folder itself, which -mindepth 1 leaves out of the
// deletion.
void TWorkDir::Reset()
{
    const std::string cmd = "find '" + Work + "' -mindepth 1 -delete";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("cannot reset " + Work);
}

namespace {
// Zero is no child's id, so nothing is left out until KeepChild is called; a later call replaces
// the earlier id.
pid_t kept = 0;
} // namespace

void KeepChild(pid_t pid)
{
    kept = pid;
}

// The kernel keeps this list per thread, and the one read here is the main thread's, whose id
// equals the process id. Exited children stay listed until they are reaped.
std::set<pid_t> Children()
{
    std::set<pid_t> result;
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    pid_t pid;
    while (in >> pid)
        if (pid != kept)
            result.insert(pid);
    return result;
}

std::vector<TLogEntry> ReadLog(const std::string& dir)
{
    std::vector<TLogEntry> log;
    if (!Exists(dir + "probe.log"))
        return log;
    std::istringstream in(ReadFile(dir + "probe.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        TLogEntry e;
        std::string arg;
        f >> e.Event >> e.Pid >> e.Ns >> arg;
        // The probe writes a blank of the argument as "%20" and "%" as "%25".
        for (size_t i = 0; i < arg.size(); ++i) {
            // One pass decodes each escape once: "%2520" becomes "%20", not a blank.
            if (arg.compare(i, 3, "%20") == 0 || arg.compare(i, 3, "%25") == 0) {
                e.Arg += arg[i + 1] == '2' && arg[i + 2] == '0' ? ' ' : '%';
                i += 2;
            } else {
                e.Arg += arg[i];
            }
        }
        // Takes the single blank that >> left before the name, which would otherwise begin with
        // it.
        f.get();
        std::getline(f, e.Name); // the file name may hold blanks
        log.push_back(e);
    }
    return log;
}

// Returns to the parent at once with the child's id. In the child, relative paths count from dir,
// as chdir comes first. Exit code 126 means the folder could not be entered, 127 that the program
// could not be executed.
pid_t Start(const std::string& dir, const std::string& program, const std::string& argument,
            const std::vector<std::string>& env, const std::string& outFile, const std::string& errFile)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::chdir(dir.c_str()) != 0)
        ::_exit(126);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // putenv keeps the pointer, not a copy; the strings live in the child's own memory until execv
    // replaces it.
    for (const std::string& e : env)
        ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    // An empty argument means none at all, not an empty string in argv.
    if (!argument.empty())
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// True once no child but the kept one is left, orphans handed to us included; false when the bound
// passed and the rest had to be killed.
bool WaitAll(std::chrono::milliseconds bound, const std::string& dir, std::vector<pid_t>* reaped)
{
    // Each exited child is reaped by its own id: a wait for any child would
    // also take the kept one.
    auto reap = [&](const std::set<pid_t>& children) {
        for (const pid_t pid : children) {
            int status;
            // waitpid comes first in the condition, so children are reaped even when the caller
            // wants no list.
            if (::waitpid(pid, &status, WNOHANG) == pid && reaped)
                reaped->push_back(pid);
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Asked anew each round, as a child that ends may leave its own children to us.
        const std::set<pid_t> children = Children();
        if (children.empty())
            return true;
        reap(children);
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The log also names processes whose parent still lives and which are therefore not in our
    // list.
    for (const TLogEntry& e : ReadLog(dir))
        ::kill(e.Pid, SIGKILL);
    // What the killed ones started becomes ours in turn.
    const auto last = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::set<pid_t> children; !(children = Children()).empty() && std::chrono::steady_clock::now() < last;) {
        for (const pid_t pid : children)
            ::kill(pid, SIGKILL);
        reap(children);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The bound covers the program and everything it leaves running. The result is its exit code, 128
// plus the signal number (137 for SIGKILL), or -1 on a timeout, when out and err stay untouched.
int RunProgram(const std::string& dir, const std::string& program, const std::string& argument,
        const std::vector<std::string>& env, std::string* out, std::string* err, std::chrono::milliseconds bound)
{
    // Outputs beside the work folder, so that they never count as its files.
    const std::string base = dir.substr(0, dir.rfind('/', dir.size() - 2) + 1);
    // The search for the slash skips the trailing one: "/tmp/t/work dir/" gives the base
    // "/tmp/t/".
    const std::string outFile = base + "run.out", errFile = base + "run.err";
    const pid_t pid = Start(dir, program, argument, env, outFile, errFile);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = -1;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            WaitAll(std::chrono::milliseconds(0), dir);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // The outputs are read only after this, since descendants may still be writing to them.
    if (!WaitAll(std::chrono::duration_cast<std::chrono::milliseconds>(left), dir))
        return -1;
    if (out)
        *out = ReadFile(outFile);
    if (err)
        *err = ReadFile(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Builds the image expected after a commit. Blocks already there are removed before the new ones
// are appended in a fixed order, and an empty payload leaves HTMLData out altogether.
std::string CommittedImage(const std::string& programImage, const std::string& payload)
{
    std::string image = programImage;
    RemoveBlock("HTMLData", image);
    RemoveBlock("Left", image);
    RemoveBlock("Top", image);
    if (!payload.empty())
        AppendBlock("HTMLData", payload, image);
    AppendBlock("Left", "323", image);
    AppendBlock("Top", "-4", image);
    return image;
}

} // namespace Harness
