// The operating-system services over POSIX (Files.h, Processes.h,
// ProgramFile.h, TickCount.h: one unit, since they share the lock that marks
// a running program's file). Linux lets anyone
// delete a running program's file; the self-replacement protocol relies on the
// opposite, so every run holds a shared lock on its own file and DeleteFile
// refuses a file that somebody holds such a lock on.
#include "Files.h"
#include "Processes.h"
#include "ProgramFile.h"
#include "TickCount.h"

#include "CommandLine.h"
#include "Exception.h"
#include "posix/RetryInterrupted.h"
#include "Streams.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

int programLockFd = -1;

std::string Reason(int error)
{
    return std::strerror(error);
}

void Lock(int fd, int operation)
{
    RetryInterrupted([&] { return ::flock(fd, operation); });
}

// True when the descriptor still reaches the file that the name names.
bool StillNamed(int fd, const std::string& name)
{
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev
        && held.st_ino == named.st_ino;
}

// Removes the file unless a run holds a lock on it; the exclusive lock taken
// for the test is held over the unlink, so no run can take the file meanwhile.
void RemoveUnheld(const std::string& name)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, name))
        ::unlink(name.c_str());
    ::close(fd);
}

// Whether a refused fchmod of a file says that its file system cannot store
// modes: it has no such operation, or it refuses with EPERM one that a file
// system keeping modes grants to the file's owner and to root.
bool KeepsNoModes(int error, const struct stat& st)
{
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP
        || (error == EPERM && (st.st_uid == ::geteuid() || ::geteuid() == 0));
}

// The sibling "<name>.tavelk-new" of a file: the fresh file of a write that
// will be renamed over the name, or the token of a run that deletes the name.
// It is created exclusively and held with a shared lock while it exists, so
// at most one run at a time writes or deletes a name, no run ever takes
// another's half-written file, and one whose run was killed (no lock left)
// is a leftover that the next run removes.
class TSibling {
public:
    explicit TSibling(const std::string& fileName) : Target(fileName), Name(fileName + ".tavelk-new")
    {
        RemoveUnheld(Name);
        Fd = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (Fd >= 0)
            Lock(Fd, LOCK_SH);
        else
            Error = errno;
    }
    ~TSibling()
    {
        if (Fd < 0)
            return;
        // Never someone else's: a sibling that was removed while we were
        // about to lock it may have a new owner by now.
        if (StillNamed(Fd, Name))
            ::unlink(Name.c_str());
        ::close(Fd);
    }
    TSibling(const TSibling&) = delete;
    TSibling& operator=(const TSibling&) = delete;

    bool Taken() const { return Fd >= 0; }
    int Handle() const { return Fd; }

    // Why the sibling could not be created; "File exists" while another run
    // writes or deletes the name.
    [[noreturn]] void Refuse() const { throw EFCreateError("Cannot create file " + Target, Reason(Error)); }

    // A file system that keeps no permission bits (FAT, as on a USB stick)
    // refuses to set them, and there every file shows with the modes its
    // mount gives all files. That is the most such a file can have, so the
    // refusal is passed over, unless the file is to be run and its owner
    // cannot run it there: that fails with the reason.
    void SetMode(unsigned mode)
    {
        if (::fchmod(Fd, static_cast<mode_t>(mode)) == 0)
            return;
        const int error = errno;
        struct stat st;
        const bool goesOn = ::fstat(Fd, &st) == 0 && KeepsNoModes(error, st)
            && ((mode & S_IXUSR) == 0 || (st.st_mode & S_IXUSR) != 0);
        if (!goesOn)
            throw EFCreateError("Cannot create file " + Target, Reason(error));
    }

    void Write(const std::string& data, unsigned mode, bool flush)
    {
        SetMode(mode);
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = RetryInterrupted([&] { return ::write(Fd, data.data() + done, data.size() - done); });
            if (n <= 0)
                throw EWriteError("Stream write error", Reason(n < 0 ? errno : ENOSPC));
            done += static_cast<size_t>(n);
        }
        if (flush && ::fsync(Fd) != 0)
            throw EWriteError("Stream write error", Reason(errno));
    }

    // A read-only descriptor of the written file with a shared lock of its
    // own: it keeps the file in use once the sibling is gone. (A program
    // cannot be started from a file that is open for writing.)
    int HoldReading() const
    {
        const int fd = ::open(("/proc/self/fd/" + std::to_string(Fd)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            Lock(fd, LOCK_SH);
        return fd;
    }

    // The written file takes the target's name; the sibling is gone.
    void RenameOver()
    {
        if (!StillNamed(Fd, Name))
            throw EFCreateError("Cannot create file " + Target, "its fresh file was taken away");
        if (::rename(Name.c_str(), Target.c_str()) != 0)
            throw EFCreateError("Cannot create file " + Target, Reason(errno));
        ::close(Fd);
        Fd = -1;
    }

    const std::string Target;
    const std::string Name;

private:
    int Fd = -1;
    int Error = 0;
};

void FlushFolderOf(const std::string& fileName)
{
    const size_t slash = fileName.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : fileName.substr(0, slash + 1);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

TFileLock::TFileLock(TFileLock&& other) noexcept : Fd(other.Fd)
{
    other.Fd = -1;
}

TFileLock& TFileLock::operator=(TFileLock&& other) noexcept
{
    if (this != &other) {
        if (Fd >= 0)
            ::close(Fd);
        Fd = other.Fd;
        other.Fd = -1;
    }
    return *this;
}

TFileLock::~TFileLock()
{
    if (Fd >= 0)
        ::close(Fd);
}

namespace System {

std::string ReadProgramPath()
{
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void Init(int argc, char** argv)
{
    // What we inherited beyond the standard three (a file lock handed on by
    // the run that started us, among others) stays ours and is never handed
    // on to a program we start.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    RecordCommandLine(std::vector<std::string>(argv, argv + argc));
    if (programLockFd < 0) {
        // /proc/self/exe opens the very file this process runs from, even if
        // its name was taken over in between. Blocking: a DeleteFile that holds
        // the exclusive lock for its probe lets go within microseconds.
        programLockFd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (programLockFd >= 0) {
            RetryInterrupted([&] { return ::flock(programLockFd, LOCK_SH); });
        }
    }
}

bool IsBareFileName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos;
}

void QuietErrors()
{
    // Linux shows no box of its own.
}

void EndUnbegunRuns(const std::vector<std::string>&, int)
{
    // A program started here runs on its own from its first step, whatever
    // becomes of its starter.
}

std::string ProgramImageName()
{
    return "/proc/self/exe";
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
    struct stat st;
    if (::lstat(fileName.c_str(), &st) != 0 && errno == ENOENT)
        return true;
    // The sibling keeps every other writer and deleter of the name away until
    // the deletion is done: no file renamed over the name meanwhile is taken.
    const TSibling token(fileName);
    if (!token.Taken())
        return false;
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

void RemoveLeftover(const std::string& fileName)
{
    RemoveUnheld(fileName + ".tavelk-new");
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
    TSibling fresh(fileName);
    if (!fresh.Taken())
        fresh.Refuse();
    fresh.Write(data, mode, flush);
    fresh.RenameOver();
    if (flush)
        FlushFolderOf(fileName);
}

struct TFileReplacement::TFresh {
    explicit TFresh(const std::string& fileName) : Sibling(fileName) {}
    TSibling Sibling;
};

TFileReplacement::TFileReplacement(const std::string& fileName, unsigned mode)
    : F(std::make_unique<TFresh>(fileName)), FName(fileName + ".tavelk-new")
{
    if (!F->Sibling.Taken())
        F->Sibling.Refuse();
    F->Sibling.SetMode(mode);
}

TFileReplacement::~TFileReplacement() = default;

int TFileReplacement::Handle() const
{
    return F ? F->Sibling.Handle() : -1;
}

const std::string& TFileReplacement::FreshName() const
{
    return FName;
}

void TFileReplacement::Discard()
{
    F.reset();
}

void TFileReplacement::Commit(bool flush)
{
    if (!F)
        return;
    try {
        if (flush && ::fsync(F->Sibling.Handle()) != 0)
            throw EWriteError("Stream write error", Reason(errno));
        F->Sibling.RenameOver();
    } catch (...) {
        Discard();
        throw;
    }
    const std::string target = F->Sibling.Target;
    F.reset();
    if (flush)
        FlushFolderOf(target);
}

TFileLock ReplaceIdleFile(const std::string& fileName, const std::string& data, unsigned mode, bool flush)
{
    TSibling fresh(fileName);
    if (!fresh.Taken())
        fresh.Refuse();
    fresh.Write(data, mode, flush);
    TFileLock held(fresh.HoldReading());
    if (held.Handle() < 0)
        throw EFCreateError("Cannot create file " + fileName, Reason(errno));
    // Holding the sibling, no other run can put a file under the name between
    // this test and the rename: the test holds until the rename. A running
    // program's file is "busy", as the system says when one is opened for
    // writing.
    if (FileInUse(fileName))
        throw EFCreateError("Cannot create file " + fileName, Reason(ETXTBSY));
    fresh.RenameOver();
    if (flush)
        FlushFolderOf(fileName);
    return held;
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

TStartResult StartProgram(const std::string& fileName, const std::string& argument)
{
    return StartProgram(fileName, std::vector<std::string>{argument});
}

TStartResult StartProgram(const std::string& fileName, const std::vector<std::string>& arguments,
                          const TFileLock* handOn)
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
    // program lock included, are close-on-exec, so it holds only its own lock
    // and the one handed on.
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
    // A lock handed on is the program's own descriptor of the file (not
    // close-on-exec there), held until it ends.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (handOn && handOn->Handle() >= 0)
        posix_spawn_file_actions_adddup2(&actions, handOn->Handle(), handOn->Handle() == 3 ? 4 : 3);
    // glibc's posix_spawn reports a failed exec too.
    pid_t pid;
    const int error = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    TStartResult result;
    result.Started = error == 0;
    if (error != 0) {
        result.Busy = error == ETXTBSY;
        // For a folder mounted noexec the system says only "Permission
        // denied", which would send the user looking at the file's modes.
        struct statvfs fs;
        const std::string dir = path.substr(0, path.rfind('/') + 1);
        if (error == EACCES && ::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0)
            result.Reason = "the file system of its folder does not let programs run (it is mounted noexec)";
        else
            result.Reason = std::strerror(error);
    }
    return result;
}

std::string CannotStartFrom(const std::string&)
{
    // A path the system takes for a file, it takes for a program as well.
    return {};
}

uint32_t GetTickCount()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u
                                 + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

} // namespace System
