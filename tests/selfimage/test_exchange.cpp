// The whole exchange with real processes: the probe program commits, its
// temporary copy replaces it, and it comes back once with "deltemp". Run in a
// fresh folder whose name holds a blank, under a file name with a blank.
#include "Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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
    }
    // The program's file name, and the argument its temporary copy gets.
    std::string Name = "my probe";
    std::string Argument = "my?probe";
    std::string Program() const { return Dir.Work + Name; }

    // One commit from start to end; checks everything the protocol promises.
    void CommitAndCheck(unsigned expectedMode)
    {
        ::unlink((Dir.Work + "probe.log").c_str());
        const std::string before = ReadFile(Program());
        const std::string payload = Payload();
        WriteFile(Dir.Work + "probe-commit", payload);
        // Each run stays a while after its loop ended: a run that did not wait
        // for the one before it would overlap it.
        ASSERT_EQ(RunProgram(Dir.Work, Program(), "", {"TAVELK_PROBE_LINGER_MS=150"}), 0);

        EXPECT_EQ(ReadFile(Program()), CommittedImage(before, payload)) << "the committed image, exactly";
        EXPECT_FALSE(Exists(Dir.Work + "temp0a0.exe"));
        EXPECT_FALSE(Exists(Dir.Work + "probe-commit"));
        EXPECT_EQ(Mode(Program()), expectedMode);
        EXPECT_EQ(Snapshot(Dir.Work).find(".tavelk-new"), std::string::npos) << Snapshot(Dir.Work);

        // Three processes in turn: P commits, T (the temporary copy) hands
        // over, P comes back once with "deltemp".
        std::map<pid_t, std::map<std::string, TLogEntry>> byPid;
        std::vector<pid_t> order;
        for (const TLogEntry& e : ReadLog(Dir.Work)) {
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

    TWorkDir Dir;
    std::string Original;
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
    WriteFile(Dir.Work + "temp0a0.exe", Original, 0755);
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

TEST_F(Exchange, TemporaryCopyGivesUpOnATargetThatKeepsRunning)
{
    WriteFile(Dir.Work + "temp0a0.exe", CommittedImage(Original, "new"), 0755);
    const pid_t holder = Start(Dir.Work, Program(), "", {"TAVELK_PROBE_LINGER_MS=1500"}, Dir.Outer + "h.out",
                               Dir.Outer + "h.err");
    std::this_thread::sleep_for(300ms); // the holder has taken its lock
    ::unlink((Dir.Work + "probe.log").c_str());
    const std::string before = Snapshot(Dir.Work);
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    const pid_t copy = Start(Dir.Work, Dir.Work + "temp0a0.exe", "my?probe", {"TAVELK_PROBE_TIMEOUT_MS=500"},
                             Dir.Outer + "c.out", Dir.Outer + "c.err");
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(ReadFile(Dir.Outer + "c.err").find("still running"), std::string::npos);
    ::unlink((Dir.Work + "probe.log").c_str());
    EXPECT_EQ(Snapshot(Dir.Work), before);
    ASSERT_TRUE(WaitAll(10s, Dir.Work));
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
