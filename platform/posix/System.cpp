// The operating-system services over POSIX and Qt Core. Linux lets anyone
// delete a running program's file; the self-replacement protocol relies on the
// opposite, so every run holds a shared lock on its own file and DeleteFile
// refuses a file that somebody holds such a lock on.
#include "System.h"

#include "Exception.h"
#include "Streams.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> args;
std::string programPath;
int programLockFd = -1;

std::string ReadProgramPath()
{
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

namespace System {

void Init(int argc, char** argv)
{
    args.assign(argv, argv + argc);
    programPath = ReadProgramPath();
    if (programLockFd < 0) {
        // /proc/self/exe opens the very file this process runs from, even if
        // its name was taken over in between. Blocking: a DeleteFile that holds
        // the exclusive lock for its probe lets go within microseconds.
        programLockFd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (programLockFd >= 0) {
            while (::flock(programLockFd, LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
}

std::string ParamStr(int i)
{
    return i >= 0 && i < static_cast<int>(args.size()) ? args[static_cast<size_t>(i)] : std::string();
}

int ParamCount()
{
    return args.empty() ? 0 : static_cast<int>(args.size()) - 1;
}

std::string ProgramPath()
{
    if (programPath.empty())
        programPath = ReadProgramPath();
    return programPath;
}

std::string ProgramDir()
{
    const std::string path = ProgramPath();
    return path.substr(0, path.rfind('/') + 1);
}

std::string ProgramFileName()
{
    const std::string path = ProgramPath();
    return path.substr(path.rfind('/') + 1);
}

void SetCurrentDir(const std::string& dir)
{
    if (::chdir(dir.c_str()) != 0) {
        // Not examined, as on the target system.
    }
}

bool FileInUse(const std::string& fileName)
{
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool inUse = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return inUse;
}

bool DeleteFile(const std::string& fileName)
{
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return true;
    // Hold the exclusive lock over the unlink so that no run can start from
    // the file between the test and the deletion.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    bool done = false;
    if (!IsReadOnly(fileName))
        done = ::unlink(fileName.c_str()) == 0 || errno == ENOENT;
    if (fd >= 0)
        ::close(fd);
    return done;
}

bool FileExists(const std::string& fileName)
{
    struct stat st;
    return ::stat(fileName.c_str(), &st) == 0;
}

bool IsPlainFile(const std::string& fileName)
{
    struct stat st;
    return ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ReplaceFile(const std::string& fileName, const std::string& data, unsigned mode, bool flush)
{
    const std::string fresh = fileName + ".tavelk-new";
    ::unlink(fresh.c_str()); // a leftover of a killed run
    try {
        TFileStream file(fresh, TFileMode::Create, 0600);
        if (::fchmod(file.Handle(), static_cast<mode_t>(mode)) != 0)
            throw EFCreateError("Cannot create file " + fileName);
        file.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
        if (flush)
            file.Flush();
    } catch (const EFCreateError&) {
        ::unlink(fresh.c_str());
        throw EFCreateError("Cannot create file " + fileName);
    } catch (...) {
        ::unlink(fresh.c_str());
        throw;
    }
    if (::rename(fresh.c_str(), fileName.c_str()) != 0) {
        ::unlink(fresh.c_str());
        throw EFCreateError("Cannot create file " + fileName);
    }
    if (flush) {
        const size_t slash = fileName.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string(".") : fileName.substr(0, slash + 1);
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
}

bool IsReadOnly(const std::string& fileName)
{
    struct stat st;
    return ::stat(fileName.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

void ClearReadOnly(const std::string& fileName)
{
    struct stat st;
    if (::stat(fileName.c_str(), &st) == 0)
        ::chmod(fileName.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

unsigned ProgramFileMode()
{
    struct stat st;
    const int r = programLockFd >= 0 ? ::fstat(programLockFd, &st) : ::stat(ProgramPath().c_str(), &st);
    return r == 0 ? (st.st_mode & 07777) : 0755;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0
        && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void StartProgram(const std::string& fileName, const std::string& argument)
{
    StartProgram(fileName, std::vector<std::string>{argument});
}

void StartProgram(const std::string& fileName, const std::vector<std::string>& arguments)
{
    std::string path = fileName;
    if (path.find('/') == std::string::npos) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd))
            path = std::string(cwd) + "/" + fileName;
    }
    // posix_spawn starts the program without copying our address space (a
    // large SelfImage would make a fork slow) in a session of its own, with
    // default signal handling. It stays our child until we end, which every
    // caller does right after; then it belongs to init. Our descriptors, the
    // program lock included, are close-on-exec, so it holds only its own lock.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{path.data()};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
}

uint32_t GetTickCount()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u
                                 + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

} // namespace System
