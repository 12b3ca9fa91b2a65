// The whole exchange with real processes: the probe program commits, its
// temporary copy replaces it, and it comes back once with "deltemp". Run in a
// fresh folder whose name holds a blank, under a file name with a blank.
#include "Harness.h"

#include "support/TFatMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace Harness;
using namespace std::chrono_literals;

namespace {

const std::string Probe = TAVELK_PROBE_PATH;

std::string Payload()
{
    std::string p;
    for (int i = 0; i < 300000; ++i)
        p += static_cast<char>(i * 7 % 256); // every byte value, zeros included
    return p;
}

class Exchange : public testing::Test {
protected:
    void SetUp() override
    {
        Original = ReadFile(Probe);
        WriteFile(Dir.Work + Name, Original, 0755);
        LogDir = Dir.Work;
    }
    // The program's file name, and the argument its temporary copy gets.
    std::string Name = "my probe";
    std::string Argument = "my?probe";
    std::string Program() const { return Dir.Work + Name; }

    // One commit from start to end (a Fetch's, or with an empty payload a
    // Purge's); checks everything the protocol promises.
    void CommitAndCheck(unsigned expectedMode, const std::string& payload = Payload())
    {
        ::unlink((LogDir + "probe.log").c_str());
        const std::string before = ReadFile(Program());
        WriteFile(Dir.Work + "probe-commit", payload);
        // Each run stays a while after its loop ended: a run that did not wait
        // for the one before it would overlap it.
        std::vector<std::string> env = Env;
        env.push_back("TAVELK_PROBE_LINGER_MS=150");
        ASSERT_EQ(RunProgram(Dir.Work, Program(), "", env), 0);

        // Compared whole, not printed: an image is megabytes.
        const std::string now = ReadFile(Program());
        EXPECT_TRUE(now == CommittedImage(before, payload))
            << "the committed image, exactly: " << now.size() << " bytes, not " << CommittedImage(before, payload).size();
        EXPECT_FALSE(Exists(Dir.Work + "temp0a0.exe"));
        EXPECT_FALSE(Exists(Dir.Work + "probe-commit"));
        EXPECT_EQ(Mode(Program()), expectedMode);
        EXPECT_EQ(Snapshot(Dir.Work).find(".tavelk-new"), std::string::npos) << Snapshot(Dir.Work);

        // Three processes in turn: P commits, T (the temporary copy) hands
        // over, P comes back once with "deltemp".
        std::map<pid_t, std::map<std::string, TLogEntry>> byPid;
        std::vector<pid_t> order;
        for (const TLogEntry& e : ReadLog(LogDir)) {
            if (!byPid.count(e.Pid))
                order.push_back(e.Pid);
            byPid[e.Pid][e.Event] = e;
        }
        ASSERT_EQ(order.size(), 3u);
        auto& p = byPid[order[0]];
        auto& t = byPid[order[1]];
        auto& back = byPid[order[2]];
        EXPECT_EQ(p["enter"].Arg, "-");
        EXPECT_EQ(p["enter"].Name, Name);
        EXPECT_TRUE(p.count("commit"));
        EXPECT_EQ(t["enter"].Name, "temp0a0.exe");
        EXPECT_EQ(t["enter"].Arg, Argument);
        EXPECT_EQ(back["enter"].Arg, "deltemp");
        EXPECT_EQ(back["enter"].Name, Name);
        for (pid_t pid : order) {
            EXPECT_TRUE(byPid[pid].count("handoff-done"));
            EXPECT_TRUE(byPid[pid].count("exit"));
        }
        // Never two at once: each one's work (its hand-off done to its exit)
        // begins after the one before it has exited.
        EXPECT_GT(t["handoff-done"].Ns, p["exit"].Ns);
        EXPECT_GT(back["handoff-done"].Ns, t["exit"].Ns);
        const long deltemps = std::count_if(order.begin(), order.end(),
                                            [&](pid_t pid) { return byPid[pid]["enter"].Arg == "deltemp"; });
        EXPECT_EQ(deltemps, 1);
    }

    // A commit that the temporary copy cannot complete: the program's file
    // stays as it was, the program comes back from it once, and the temporary
    // copy goes. Returns what the runs printed.
    std::string CommitThatFails()
    {
        ::unlink((Dir.Work + "probe.log").c_str());
        WriteFile(Dir.Work + "probe-commit", std::string(256 << 10, 'd'));
        std::string out;
        EXPECT_EQ(RunProgram(Dir.Work, Program(), "", {"TAVELK_PROBE_LINGER_MS=150"}, &out), 0);
        EXPECT_EQ(ReadFile(Program()), Original) << "the program's file, unchanged";
        EXPECT_FALSE(Exists(Dir.Work + "temp0a0.exe"));
        EXPECT_FALSE(Exists(Dir.Work + "temp0a0.exe.tavelk-new"));
        std::vector<std::string> events;
        for (const TLogEntry& e : ReadLog(Dir.Work))
            events.push_back(e.Event + " " + e.Arg + " " + e.Name);
        std::vector<std::string> expected{
            "enter - " + Name,          "handoff-done - " + Name,         "commit - " + Name,
            "exit - " + Name,           "enter " + Argument + " temp0a0.exe", "failed " + Argument + " temp0a0.exe",
            "enter deltemp " + Name,    "handoff-done deltemp " + Name,   "exit deltemp " + Name};
        std::sort(events.begin(), events.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(events, expected);
        return out;
    }

    TWorkDir Dir;
    std::string Original;
    // The probe's log folder, and what every run of the probe gets in its
    // environment.
    std::string LogDir;
    std::vector<std::string> Env;
};

} // namespace

TEST_F(Exchange, CommitReplacesTheProgramFileAndComesBackOnce)
{
    CommitAndCheck(0755);
    std::string out;
    ASSERT_EQ(RunProgram(Dir.Work, Program(), "", {}, &out), 0);
    EXPECT_EQ(out, "HTMLData 300000 Left 323 Top -4\n");
    // A second commit replaces the blocks instead of adding more.
    CommitAndCheck(0755);
    EXPECT_EQ(ReadFile(Program()), CommittedImage(Original, Payload()));
}

// On a FAT32 file system, as on a USB stick (mounted through FUSE, as a
// desktop mounts one for its user), no file keeps a mode: setting one fails
// and every file shows as 0700. A Fetch's commit and a Purge's replace the
// program's file all the same.
TEST_F(Exchange, FetchAndPurgeOnAFat32FileSystem)
{
    Dir.Reset(); // mounted on an empty folder
    TFatMount fat(Dir.Outer + "fat.img", Dir.Work);
    if (!fat.SkipReason().empty())
        GTEST_SKIP() << fat.SkipReason();
    ASSERT_TRUE(fat.Mounted()) << fat.Failure();
    KeepChild(fat.DaemonPid());
    struct Forget {
        ~Forget() { KeepChild(0); }
    } forget;
    // fusefat takes no appends to a file once closed: the log lies outside.
    LogDir = Dir.Outer;
    Env = {"TAVELK_PROBE_LOG_DIR=" + LogDir};
    WriteFile(Program(), Original, 0755);
    ASSERT_EQ(Mode(Program()), 0700u) << "a file system that keeps modes";

    CommitAndCheck(0700);
    std::string out;
    ASSERT_EQ(RunProgram(Dir.Work, Program(), "", Env, &out), 0);
    EXPECT_EQ(out, "HTMLData 300000 Left 323 Top -4\n");

    CommitAndCheck(0700, "");
    ASSERT_EQ(RunProgram(Dir.Work, Program(), "", Env, &out), 0);
    EXPECT_EQ(out, "HTMLData 0 Left 323 Top -4\n");
    EXPECT_TRUE(ReadFile(Program()) == CommittedImage(Original, ""));
}

// A name that holds "?" cannot travel with its blanks as "?": "a?b" would
// come back as "a b". Its own form reaches exactly the program's file, and
// a file of the name the blank form would give stays as it was.
TEST_F(Exchange, NameWithQuestionMarksReplacesOnlyItsOwnFile)
{
    const struct {
        std::string name, argument, neighbour;
    } cases[] = {
        {"a?b", " a?b", "a b"},
        {"a?b", " a?b", ""},
        {"x? y?", " x? y?", "x  y "},
        {"?", " ?", " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " beside \"" + c.neighbour + "\"");
        Dir.Reset();
        Name = c.name;
        Argument = c.argument;
        WriteFile(Dir.Work + Name, Original, 0755);
        if (!c.neighbour.empty())
            WriteFile(Dir.Work + c.neighbour, "an unrelated file", 0644);
        CommitAndCheck(0755);
        if (!c.neighbour.empty()) {
            EXPECT_EQ(ReadFile(Dir.Work + c.neighbour), "an unrelated file");
        }
    }
}

// The sibling of the write cannot be made (a folder holds its name).
TEST_F(Exchange, ReplacementThatCannotBeWrittenBringsTheProgramBackWithTheReason)
{
    ASSERT_EQ(::mkdir((Program() + ".tavelk-new").c_str(), 0755), 0);
    const std::string out = CommitThatFails();
    EXPECT_EQ(out, "shown: \"my probe\" was not replaced: Cannot create file my probe (File exists). The file is as it was; "
                   "nothing was stored.\nHTMLData 0 Left  Top \n");
    // Shown once: the next start is a plain one.
    std::string again;
    ASSERT_EQ(RunProgram(Dir.Work, Program(), "", {}, &again), 0);
    EXPECT_EQ(again, "HTMLData 0 Left  Top \n");
}

// A folder too full for the new image beside the program's file, though the
// temporary copy still fitted: a small file system of the test's own. Mounted
// only where the test runs in a mount namespace of its own (CMake starts it so).
TEST_F(Exchange, FolderTooFullForTheNewImageBringsTheProgramBackWithTheReason)
{
    if (!std::getenv("TAVELK_PRIVATE_MOUNTS"))
        GTEST_SKIP() << "needs a mount namespace of its own";
    const auto pages = [](size_t bytes) { return (bytes + 4095) / 4096; };
    const size_t copy = CommittedImage(Original, std::string(256 << 10, 'd')).size();
    // Room for the program, the copy and the log; not for a second image.
    const std::string size = "size=" + std::to_string((pages(Original.size()) + pages(copy) + 8) * 4096);
    ASSERT_EQ(::mount("tavelk-full", Dir.Work.c_str(), "tmpfs", 0, size.c_str()), 0) << std::strerror(errno);
    struct Unmount {
        std::string Dir;
        ~Unmount() { ::umount2(Dir.c_str(), MNT_DETACH); }
    } unmount{Dir.Work};
    WriteFile(Program(), Original, 0755);

    const std::string out = CommitThatFails();
    EXPECT_EQ(out, "shown: \"my probe\" was not replaced: Stream write error (No space left on device). The file is as it "
                   "was; nothing was "
                   "stored.\nHTMLData 0 Left  Top \n");
    EXPECT_EQ(Snapshot(Dir.Work).find(".tavelk-new"), std::string::npos) << Snapshot(Dir.Work);
}

// A folder whose file system lets no program run (mounted noexec): the
// temporary copy cannot be started. No program starts from such a folder at
// all, so here the folder becomes one after the program has started, in a
// mount namespace of the test's own (CMake starts it so). The commit says
// why, removes the copy, and the program goes on with its file as it was.
TEST_F(Exchange, FolderMountedNoexecKeepsTheProgramRunningWithItsFile)
{
    if (!std::getenv("TAVELK_PRIVATE_MOUNTS"))
        GTEST_SKIP() << "needs a mount namespace of its own";
    ASSERT_EQ(::mount(Dir.Work.c_str(), Dir.Work.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Unmount {
        std::string Dir;
        ~Unmount() { ::umount2(Dir.c_str(), MNT_DETACH); }
    } unmount{Dir.Work};
    Start(Dir.Work, Program(), "", {"TAVELK_PROBE_DELAY_MS=3000"}, Dir.Outer + "p.out", Dir.Outer + "p.err");
    const auto bound = std::chrono::steady_clock::now() + 20s;
    auto started = [&] {
        for (const TLogEntry& e : ReadLog(Dir.Work))
            if (e.Event == "handoff-done")
                return true;
        return false;
    };
    while (!started() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started()) << "the program did not start";
    // The flags a remount must keep (locked ones in a user namespace), and noexec.
    struct statvfs fs;
    ASSERT_EQ(::statvfs(Dir.Work.c_str(), &fs), 0);
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_NOEXEC;
    for (const auto& [st, ms] : {std::pair{ST_RDONLY, MS_RDONLY}, {ST_NOSUID, MS_NOSUID}, {ST_NODEV, MS_NODEV},
                                 {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}})
        if (fs.f_flag & st)
            flags |= ms;
    ASSERT_EQ(::mount(nullptr, Dir.Work.c_str(), nullptr, flags, nullptr), 0) << std::strerror(errno);
    WriteFile(Dir.Work + "probe-commit", Payload());
    ASSERT_TRUE(WaitAll(20s, Dir.Work));

    EXPECT_EQ(ReadFile(Dir.Outer + "p.out"), "refused: Cannot start temp0a0.exe: the file system of its folder does not "
                                             "let programs run (it is mounted noexec). Nothing was stored; the "
                                             "program's file is as it was.\n");
    EXPECT_EQ(ReadFile(Program()), Original);
    EXPECT_FALSE(Exists(Dir.Work + "temp0a0.exe"));
    EXPECT_EQ(Snapshot(Dir.Work).find(".tavelk-new"), std::string::npos) << Snapshot(Dir.Work);
    std::vector<std::string> events;
    for (const TLogEntry& e : ReadLog(Dir.Work))
        events.push_back(e.Event + " " + e.Name);
    EXPECT_EQ(events, (std::vector<std::string>{"enter " + Name, "handoff-done " + Name, "commit " + Name,
                                                "refused " + Name, "exit " + Name}))
        << "one run, which went on to its end";
}

// Two runs of one program, and both commit: the second commit comes while the
// first one's temporary copy waits for the second run to end. It is refused
// as creating a running program's file is ("Cannot create file
// temp0a0.exe"): nothing is started and that run goes on. The first commit
// is the one stored, by one temporary copy, and the program comes back once.
TEST_F(Exchange, SecondRunsCommitWhileTheFirstIsOnItsWayIsRefused)
{
    const std::string first(100000, 'a'), second(100000, 'b');
    // The second run starts first and looks for its commit a while later.
    Start(Dir.Work, Program(), "", {"TAVELK_PROBE_DELAY_MS=1000", "TAVELK_PROBE_LINGER_MS=200"},
          Dir.Outer + "b.out", Dir.Outer + "b.err");
    std::this_thread::sleep_for(200ms);
    WriteFile(Dir.Work + "probe-commit", first);
    Start(Dir.Work, Program(), "", {}, Dir.Outer + "a.out", Dir.Outer + "a.err");
    const auto bound = std::chrono::steady_clock::now() + 5s;
    while (Exists(Dir.Work + "probe-commit") && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(Exists(Dir.Work + "probe-commit")) << "the first run did not commit";
    WriteFile(Dir.Work + "probe-commit", second);
    ASSERT_TRUE(WaitAll(20s, Dir.Work));

    EXPECT_EQ(ReadFile(Dir.Outer + "b.out"), "refused: Cannot create file temp0a0.exe\n");
    EXPECT_EQ(ReadFile(Program()), CommittedImage(Original, first)) << "the first commit, exactly";
    EXPECT_FALSE(Exists(Dir.Work + "temp0a0.exe"));
    EXPECT_EQ(Snapshot(Dir.Work).find(".tavelk-new"), std::string::npos) << Snapshot(Dir.Work);
    int copies = 0, restarts = 0, refusals = 0;
    for (const TLogEntry& e : ReadLog(Dir.Work)) {
        copies += e.Event == "enter" && e.Name == "temp0a0.exe";
        restarts += e.Event == "enter" && e.Arg == "deltemp";
        refusals += e.Event == "refused";
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(refusals, 1);
}

// What a commit killed on the way leaves behind is removed by the next start,
// unless a run holds it (here this test, with the lock a run takes).
TEST_F(Exchange, StartRemovesLeftoversOfAKilledCommitThatNoRunHolds)
{
    const std::string leftovers[] = {Name + ".tavelk-new", "temp0a0.exe.tavelk-new", "temp0a0.exe"};
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        std::vector<int> locks;
        for (const std::string& name : leftovers) {
            WriteFile(Dir.Work + name, "half of an image", 0755);
            if (held) {
                locks.push_back(::open((Dir.Work + name).c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_EQ(::flock(locks.back(), LOCK_SH), 0);
            }
        }
        std::string out;
        ASSERT_EQ(RunProgram(Dir.Work, Program(), "", {}, &out), 0);
        EXPECT_EQ(out, "HTMLData 0 Left  Top \n");
        for (const std::string& name : leftovers)
            EXPECT_EQ(Exists(Dir.Work + name), held) << name;
        EXPECT_EQ(ReadFile(Program()), Original);
        for (int fd : locks)
            ::close(fd);
    }
}

TEST_F(Exchange, ReadOnlyProgramFileIsReplacedAndBecomesWritable)
{
    ::chmod(Program().c_str(), 0555);
    CommitAndCheck(0755);
}

TEST_F(Exchange, ModeOfTheProgramIsKept)
{
    ::chmod(Program().c_str(), 0710);
    CommitAndCheck(0710);
}

TEST_F(Exchange, PlainStartOnlyReads)
{
    std::string out;
    ASSERT_EQ(RunProgram(Dir.Work, Program(), "", {}, &out), 0);
    EXPECT_EQ(out, "HTMLData 0 Left  Top \n");
    EXPECT_EQ(ReadFile(Program()), Original);
}

TEST_F(Exchange, DeltempDeletesAReadOnlyTemporaryCopyAtOnce)
{
    WriteFile(Dir.Work + "temp0a0.exe", Original, 0555);
    ASSERT_EQ(RunProgram(Dir.Work, Program(), "deltemp", {}, nullptr, nullptr, 5s), 0);
    EXPECT_FALSE(Exists(Dir.Work + "temp0a0.exe"));
}

TEST_F(Exchange, DeltempWithoutATemporaryCopyStartsNormally)
{
    std::string out;
    ASSERT_EQ(RunProgram(Dir.Work, Program(), "deltemp", {}, &out, nullptr, 5s), 0);
    EXPECT_EQ(out, "HTMLData 0 Left  Top \n");
}

TEST_F(Exchange, OtherCaseOfDeltempIsNotTheCleanupArgument)
{
    // Read-only: the cleanup role would make it writable and delete it; a
    // normal start leaves a read-only file alone.
    WriteFile(Dir.Work + "temp0a0.exe", Original, 0555);
    ASSERT_EQ(RunProgram(Dir.Work, Program(), "Deltemp", {}, nullptr, nullptr, 5s), 0);
    EXPECT_TRUE(Exists(Dir.Work + "temp0a0.exe"));
}

// A temporary copy without a usable argument ends at once with a message and
// changes nothing.
TEST_F(Exchange, TemporaryCopyWithoutAUsableArgumentChangesNothing)
{
    WriteFile(Dir.Work + "Temp0a0.EXE", Original, 0755); // any case takes the role
    WriteFile(Dir.Work + "other", "not a program", 0644);
    const std::string before = Snapshot(Dir.Work);
    for (const std::string arg : {"", "sub/my?probe", "/tmp", "no?such?file", "Temp0a0.EXE", "deltemp"}) {
        std::string err;
        EXPECT_EQ(RunProgram(Dir.Work, Dir.Work + "Temp0a0.EXE", arg, {}, nullptr, &err, 5s), 3) << arg;
        EXPECT_NE(err.find("tavelk: "), std::string::npos) << arg << ": " << err;
        ::unlink((Dir.Work + "probe.log").c_str());
        EXPECT_EQ(Snapshot(Dir.Work), before) << arg;
    }
}

TEST_F(Exchange, TemporaryCopyGivesUpOnATargetThatKeepsRunningAndBringsItBack)
{
    const pid_t holder = Start(Dir.Work, Program(), "", {"TAVELK_PROBE_LINGER_MS=1500"}, Dir.Outer + "h.out",
                               Dir.Outer + "h.err");
    std::this_thread::sleep_for(300ms); // the holder has taken its lock
    // Only now: a normal start removes a temporary copy that nobody runs.
    WriteFile(Dir.Work + "temp0a0.exe", CommittedImage(Original, "new"), 0755);
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    const pid_t copy = Start(Dir.Work, Dir.Work + "temp0a0.exe", "my?probe", {"TAVELK_PROBE_TIMEOUT_MS=500"},
                             Dir.Outer + "c.out", Dir.Outer + "c.err");
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(ReadFile(Dir.Outer + "c.err").find("still running"), std::string::npos);
    EXPECT_EQ(ReadFile(Program()), Original);
    // The program comes back from its unchanged file, says why, and removes
    // the temporary copy.
    ASSERT_TRUE(WaitAll(10s, Dir.Work));
    EXPECT_EQ(ReadFile(Program()), Original);
    EXPECT_FALSE(Exists(Dir.Work + "temp0a0.exe"));
    EXPECT_EQ(ReadFile(Dir.Outer + "c.out"), "shown: \"my probe\" was not replaced: it is still running after 500 "
                                             "ms. The file is as it was; nothing was stored.\nHTMLData 0 Left  Top \n");
    (void)holder;
}

TEST_F(Exchange, CleanupGivesUpOnATemporaryCopyThatKeepsRunning)
{
    WriteFile(Dir.Work + "temp0a0.exe", Original, 0555); // read-only, and stays so
    // Keep temp0a0.exe's file running without the temporary-copy role: a
    // hard link under another name shares the file and so its lock.
    ASSERT_EQ(::link((Dir.Work + "temp0a0.exe").c_str(), (Dir.Work + "twin").c_str()), 0);
    Start(Dir.Work, Dir.Work + "twin", "", {"TAVELK_PROBE_LINGER_MS=1500"}, Dir.Outer + "h.out", Dir.Outer + "h.err");
    std::this_thread::sleep_for(300ms);
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    const pid_t back = Start(Dir.Work, Program(), "deltemp", {"TAVELK_PROBE_TIMEOUT_MS=500"}, Dir.Outer + "c.out",
                             Dir.Outer + "c.err");
    int status = 0;
    ASSERT_EQ(::waitpid(back, &status, 0), back);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(ReadFile(Dir.Outer + "c.err").find("could not be deleted"), std::string::npos);
    EXPECT_TRUE(Exists(Dir.Work + "temp0a0.exe"));
    EXPECT_EQ(Mode(Dir.Work + "temp0a0.exe"), 0555u);
    ASSERT_TRUE(WaitAll(10s, Dir.Work));
}
