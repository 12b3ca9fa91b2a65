// The system services: command line, own path, the program lock that makes a
// running program's file undeletable, the read-only attribute, replacing a
// file through a fresh file beside it, detached program starts and the tick
// counter.
#include "Files.h"
#include "Processes.h"
#include "ProgramFile.h"
#include "TickCount.h"

#include "Exception.h"
#include "support/TFatMount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class SystemTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tavelk-system-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Dir = std::string(pattern) + "/";
    }
    void TearDown() override
    {
        if (std::system(("rm -rf '" + Dir + "'").c_str()) != 0) {
        }
    }
    std::string Make(const std::string& name, unsigned mode = 0644, const std::string& content = "x")
    {
        const std::string path = Dir + name;
        std::ofstream(path) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string Dir;
};

// A child process that holds a shared lock on the file, as a run of the
// program does on its own file, until it is killed.
pid_t HoldLock(const std::string& path)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_RDONLY);
        flock(fd, LOCK_SH);
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1)
        return -1;
    close(ready[0]);
    close(ready[1]);
    return pid;
}

void Release(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

TEST(System, CommandLineAndOwnPath)
{
    char a0[] = "test_system", a1[] = "my?prog.exe", a2[] = "second arg";
    char* argv[] = {a0, a1, a2, nullptr};
    System::Init(3, argv);
    EXPECT_EQ(System::ParamCount(), 2);
    EXPECT_EQ(System::ParamStr(0), "test_system");
    EXPECT_EQ(System::ParamStr(1), "my?prog.exe");
    EXPECT_EQ(System::ParamStr(2), "second arg");
    EXPECT_EQ(System::ParamStr(3), "");
    EXPECT_EQ(System::ParamStr(-1), "");

    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string self(buf, static_cast<size_t>(n));
    EXPECT_EQ(System::ProgramPath(), self);
    EXPECT_EQ(System::ProgramFileName(), "test_system");
    EXPECT_EQ(System::ProgramDir() + System::ProgramFileName(), System::ProgramPath());
    EXPECT_EQ(System::ProgramDir().back(), '/');
    struct stat st;
    ASSERT_EQ(stat(self.c_str(), &st), 0);
    EXPECT_EQ(System::ProgramFileMode(), st.st_mode & 07777);
}

TEST_F(SystemTest, OwnFileCannotBeDeletedWhileRunning)
{
    char a0[] = "test_system";
    char* argv[] = {a0, nullptr};
    System::Init(1, argv);
    // A hard link reaches our own file, and so our lock, without risking the
    // test program itself.
    const std::string link = Dir + "twin";
    if (::link(System::ProgramPath().c_str(), link.c_str()) != 0)
        GTEST_SKIP() << "no hard link from " << Dir << " to the build's file system";
    EXPECT_TRUE(System::FileInUse(link));
    EXPECT_FALSE(System::DeleteFile(link));
    EXPECT_TRUE(System::FileExists(link));
    EXPECT_TRUE(System::SameFile(link, System::ProgramPath()));
}

TEST_F(SystemTest, DeleteFileWaitsForTheOtherRunToEnd)
{
    const std::string path = Make("prog", 0755);
    const pid_t holder = HoldLock(path);
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(System::FileInUse(path));
    EXPECT_FALSE(System::DeleteFile(path));
    EXPECT_TRUE(System::FileExists(path));
    Release(holder);
    EXPECT_FALSE(System::FileInUse(path));
    EXPECT_TRUE(System::DeleteFile(path));
    EXPECT_FALSE(System::FileExists(path));
}

TEST_F(SystemTest, DeleteFileOfAnAbsentFileIsDone)
{
    EXPECT_TRUE(System::DeleteFile(Dir + "absent"));
    EXPECT_FALSE(System::FileInUse(Dir + "absent"));
}

TEST_F(SystemTest, ReadOnlyFileIsRefusedUntilTheBitIsCleared)
{
    const std::string path = Make("ro", 0444);
    EXPECT_TRUE(System::IsReadOnly(path));
    EXPECT_FALSE(System::DeleteFile(path));
    EXPECT_TRUE(System::FileExists(path));
    System::ClearReadOnly(path);
    EXPECT_EQ(Mode(path), 0644u) << "only the owner's write bit comes back";
    EXPECT_FALSE(System::IsReadOnly(path));
    EXPECT_TRUE(System::DeleteFile(path));
}

TEST_F(SystemTest, ReadOnlyMeansNoWriteBitAtAll)
{
    const struct {
        unsigned mode;
        bool readOnly;
        unsigned cleared;
    } cases[] = {{0444, true, 0644}, {0555, true, 0755}, {0500, true, 0700}, {04555, true, 04755},
                 {0644, false, 0644}, {0200, false, 0200}, {0020, false, 0220}, {0002, false, 0202}};
    for (const auto& c : cases) {
        const std::string path = Make("f", c.mode);
        chmod(path.c_str(), c.mode);
        EXPECT_EQ(System::IsReadOnly(path), c.readOnly) << std::oct << c.mode;
        if (c.readOnly) {
            System::ClearReadOnly(path);
            EXPECT_EQ(Mode(path), c.cleared) << std::oct << c.mode;
        }
        unlink(path.c_str());
    }
    EXPECT_FALSE(System::IsReadOnly(Dir + "absent"));
}

TEST_F(SystemTest, StartProgramTakesARelativeNameFromTheCurrentDirectory)
{
    // PATH leads nowhere: the name must be found in the current directory.
    Make("prog", 0755, "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$(pwd)\" > \"$(pwd)/out.tmp\"\n/bin/mv \"$(pwd)/out.tmp\" \"$(pwd)/out\"\n");
    char cwd[PATH_MAX];
    const std::string old = getcwd(cwd, sizeof cwd) ? cwd : "/";
    System::SetCurrentDir(Dir);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/nonexistent", 1);
    System::StartProgram("prog", "my prog.exe");
    setenv("PATH", path.c_str(), 1);
    System::SetCurrentDir(old);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!System::FileExists(Dir + "out") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    std::ifstream in(Dir + "out");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "1|my prog.exe|" + Dir.substr(0, Dir.size() - 1));
}

TEST_F(SystemTest, StartProgramDeliversEachArgumentAsItStands)
{
    Make("prog", 0755, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$(pwd)/out.tmp\"\n/bin/mv \"$(pwd)/out.tmp\" \"$(pwd)/out\"\n");
    char cwd[PATH_MAX];
    const std::string old = getcwd(cwd, sizeof cwd) ? cwd : "/";
    System::SetCurrentDir(Dir);
    System::StartProgram("prog", std::vector<std::string>{"deltemp", "\"a b\" was not replaced: it's *full*", ""});
    System::SetCurrentDir(old);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!System::FileExists(Dir + "out") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    std::ifstream in(Dir + "out");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "3|deltemp|\"a b\" was not replaced: it's *full*||");
}

// A start the system refuses says why, in words the user can act on.
TEST_F(SystemTest, StartProgramSaysWhyTheSystemRefusesIt)
{
    Make("text", 0755, "no program, no interpreter line\n");
    Make("unrunnable", 0644, "#!/bin/sh\nexit 0\n");
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"absent", "No such file or directory"},
        {"text", "Exec format error"},
        {"unrunnable", "Permission denied"},
    };
    for (const auto& c : cases) {
        const System::TStartResult started = System::StartProgram(Dir + c.name, "deltemp");
        EXPECT_FALSE(started.Started) << c.name;
        EXPECT_FALSE(started.Busy) << c.name;
        EXPECT_EQ(started.Reason, c.why) << c.name;
    }
}

// The fresh file beside the name belongs to one writer: one that a live run
// holds is never taken or removed, one whose run is gone is replaced.
TEST_F(SystemTest, ReplaceFileNeverTakesAnotherWritersFreshFile)
{
    const std::string target = Make("prog", 0755, "old");
    const std::string fresh = Make("prog.tavelk-new", 0600, "half of another writer's image");
    const pid_t writer = HoldLock(fresh);
    ASSERT_GT(writer, 0);
    try {
        System::ReplaceFile(target, "new", 0755, true);
        ADD_FAILURE() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file " + target);
        EXPECT_EQ(e.SystemReason, "File exists");
    }
    std::ifstream in(fresh);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "half of another writer's image");
    std::ifstream old(target);
    std::stringstream o;
    o << old.rdbuf();
    EXPECT_EQ(o.str(), "old");
    // The same file once its writer is gone: a leftover, removed on the way.
    Release(writer);
    System::ReplaceFile(target, "new", 0755, true);
    std::ifstream now(target);
    std::stringstream n;
    n << now.rdbuf();
    EXPECT_EQ(n.str(), "new");
    EXPECT_FALSE(System::FileExists(fresh));
}

// A failed replacement keeps the system's reason beside the platform's text.
TEST_F(SystemTest, ReplaceFileKeepsTheSystemsReason)
{
    try {
        System::ReplaceFile(Dir + "no folder/prog", "x", 0644, true);
        ADD_FAILURE() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file " + Dir + "no folder/prog");
        EXPECT_EQ(e.SystemReason, "No such file or directory");
    }
    // A file size limit stands in for a full disk: the write itself fails.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        System::ReplaceFile(Dir + "prog", std::string(10000, 'x'), 0644, true);
        ADD_FAILURE() << "no exception";
    } catch (const EWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "Stream write error");
        EXPECT_EQ(e.SystemReason, "File too large");
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(System::FileExists(Dir + "prog"));
    EXPECT_FALSE(System::FileExists(Dir + "prog.tavelk-new"));
}

// The streaming form: the data goes to the held fresh file as it comes, the
// name reaches the old file until Commit, and an uncommitted replacement
// leaves nothing behind.
TEST_F(SystemTest, AFileReplacementTakesTheNameOnlyAtCommit)
{
    const std::string target = Make("doc", 0640, "old");
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    auto write = [](const System::TFileReplacement& r, const std::string& data) {
        ASSERT_EQ(::write(r.Handle(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    };
    {
        System::TFileReplacement fresh(target, 0640);
        EXPECT_EQ(fresh.FreshName(), target + ".tavelk-new");
        write(fresh, "first part,");
        EXPECT_EQ(read(fresh.FreshName()), "first part,");
        EXPECT_EQ(read(target), "old");
        // One writer of a name at a time.
        EXPECT_THROW(System::TFileReplacement(target, 0640), EFCreateError);
        EXPECT_THROW(System::ReplaceFile(target, "other", 0640, false), EFCreateError);
        write(fresh, " second part");
        fresh.Commit(true);
        EXPECT_EQ(fresh.Handle(), -1);
    }
    EXPECT_EQ(read(target), "first part, second part");
    EXPECT_EQ(Mode(target), 0640u);
    EXPECT_FALSE(System::FileExists(target + ".tavelk-new"));

    for (const bool discard : {false, true}) {
        System::TFileReplacement fresh(target, 0600);
        write(fresh, "abandoned");
        if (discard) {
            fresh.Discard();
            EXPECT_FALSE(System::FileExists(target + ".tavelk-new"));
        }
    }
    EXPECT_EQ(read(target), "first part, second part");
    EXPECT_FALSE(System::FileExists(target + ".tavelk-new"));
}

TEST_F(SystemTest, RemoveLeftoverRemovesOnlyWhatNoRunHolds)
{
    const std::string fresh = Make("prog.tavelk-new");
    const pid_t writer = HoldLock(fresh);
    ASSERT_GT(writer, 0);
    System::RemoveLeftover(Dir + "prog");
    EXPECT_TRUE(System::FileExists(fresh));
    Release(writer);
    System::RemoveLeftover(Dir + "prog");
    EXPECT_FALSE(System::FileExists(fresh));
}

// A file a program runs from cannot be created while a run holds it; the new
// file is held from the start, by us and then by the program started with
// the lock, until that program ends.
TEST_F(SystemTest, ReplaceIdleFileIsRefusedWhileHeldAndHoldsTheNewFile)
{
    const std::string target = Make("copy", 0755, "running");
    const pid_t running = HoldLock(target);
    ASSERT_GT(running, 0);
    EXPECT_THROW(System::ReplaceIdleFile(target, "new", 0755, false), EFCreateError);
    EXPECT_FALSE(System::FileExists(target + ".tavelk-new"));
    Release(running);

    const std::string script = "#!/bin/sh\nexec sleep 1\n";
    {
        const TFileLock lock = System::ReplaceIdleFile(target, script, 0755, false);
        EXPECT_TRUE(System::FileInUse(target));
        EXPECT_THROW(System::ReplaceIdleFile(target, "other", 0755, false), EFCreateError);
        System::StartProgram(target, std::vector<std::string>{}, &lock);
    }
    EXPECT_TRUE(System::FileInUse(target)) << "handed on to the program";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (System::FileInUse(target) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(System::FileInUse(target)) << "let go when the program ended";
    const TFileLock unused = System::ReplaceIdleFile(target, "new", 0755, false);
    EXPECT_FALSE(System::FileExists(target + ".tavelk-new"));
}

// A FAT file system, as on a USB stick, keeps no modes: setting one fails
// ("Function not implemented") and every file shows as its owner's and
// executable (0700). A file is replaced all the same, whether it is meant
// to be run (the program's own) or not (a document tavelk-get writes).
TEST_F(SystemTest, ReplacementOnAFileSystemWithoutModes)
{
    ASSERT_EQ(mkdir((Dir + "stick").c_str(), 0755), 0);
    TFatMount fat(Dir + "fat.img", Dir + "stick");
    if (!fat.SkipReason().empty())
        GTEST_SKIP() << fat.SkipReason();
    ASSERT_TRUE(fat.Mounted()) << fat.Failure();
    const std::string target = Dir + "stick/prog";
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const struct {
        const char* how;
        unsigned mode;
    } cases[] = {
        {"ReplaceFile", 0755},      {"ReplaceFile", 0700},     {"ReplaceIdleFile", 0755}, {"TFileReplacement", 0755},
        {"ReplaceFile", 0644},      {"ReplaceIdleFile", 0600}, {"TFileReplacement", 0640},
    };
    for (const auto& c : cases) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", c.mode);
        SCOPED_TRACE(std::string(c.how) + " " + mode);
        // Made anew: fusefat's truncation of a file damages its file system.
        unlink(target.c_str());
        std::ofstream(target) << "old";
        const std::string data = std::string("new by ") + c.how;
        try {
            if (std::string(c.how) == "ReplaceFile") {
                System::ReplaceFile(target, data, c.mode, true);
            } else if (std::string(c.how) == "ReplaceIdleFile") {
                const TFileLock held = System::ReplaceIdleFile(target, data, c.mode, false);
            } else {
                System::TFileReplacement fresh(target, c.mode);
                ASSERT_EQ(::write(fresh.Handle(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
                fresh.Commit(true);
            }
        } catch (const EFCreateError& e) {
            ADD_FAILURE() << e.what() << " (" << e.SystemReason << ")";
        }
        EXPECT_EQ(read(target), data);
        EXPECT_EQ(Mode(target), 0700u);
        EXPECT_FALSE(System::FileExists(target + ".tavelk-new"));
    }
}

TEST(System, TickCountCountsMilliseconds)
{
    const uint32_t a = System::GetTickCount();
    std::this_thread::sleep_for(50ms);
    const uint32_t b = System::GetTickCount();
    EXPECT_GE(b - a, 49u);
    EXPECT_LT(b - a, 2000u);
}
