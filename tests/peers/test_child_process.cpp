// Child processes: output and exit codes come back, a hung program is killed
// at its time limit, and Stop ends a server that ignores the polite signal,
// together with the children it started.
#include "support/LoopbackNet.h"
#include "support/TChildProcess.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A killed process that nobody has reaped yet (the container's first process
// may not reap orphans).
bool Zombie(pid_t pid)
{
    try {
        const std::string stat = ReadTestFile("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may itself contain one, so the last closing
        // parenthesis marks its end. The state letter follows: "17 (sleep) Z" matches at ") Z".
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
    } catch (const std::exception&) {
        // No readable stat file means the process has already been reaped, which counts as dead
        // here.
        return true;
    }
}

} // namespace

TEST(ChildProcess, RunReturnsOutputErrorAndExitCode)
{
    // Both directions carry a zero byte. The explicit lengths keep std::string from ending at it:
    // six bytes go in and come back through cat, and printf writes the four bytes e, zero, r, r.
    const TRunResult r = TChildProcess::Run({"sh", "-c", "cat; printf 'e\\0rr' >&2; exit 3"}, 10000,
                                            std::string("in\0put", 6));
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.Out, std::string("in\0put", 6));
    EXPECT_EQ(r.Err, std::string("e\0rr", 4));
}

TEST(ChildProcess, RunKillsAProgramAtItsTimeLimit)
{
    const TRunResult r = TChildProcess::Run({"sleep", "30"}, 200);
    EXPECT_TRUE(r.TimedOut);
    // A killed program has no exit code of its own, so -1 stands in its place.
    EXPECT_EQ(r.ExitCode, -1);
}

TEST(ChildProcess, MissingProgramIsReportedBeforeStarting)
{
    EXPECT_EQ(TChildProcess::FindProgram("tavelk-no-such-program"), "");
    EXPECT_THROW(TChildProcess::Run({"tavelk-no-such-program"}), std::runtime_error);
    EXPECT_NE(TChildProcess::FindProgram("sh"), "");
}

TEST(ChildProcess, StopEscalatesToKillForTheWholeGroup)
{
    TTempDir dir("child");
    const std::string log = dir.File("log");
    // A shell that ignores SIGTERM and leaves a grandchild that writes its pid.
    TChildProcess child({"sh", "-c", "trap '' TERM; sleep 60 & echo $! > " + dir.File("grandchild")
                                         + "; echo started; wait"},
                        log);
    std::string grandchild;
    // Polls for up to 1000 times 5 ms. The file may be missing, which throws, or created by the
    // redirection but still empty; both mean another round. Once the pid is there, the trap is set
    // too, because the shell runs it first.
    for (int i = 0; i < 1000 && grandchild.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        try {
            grandchild = ReadTestFile(dir.File("grandchild"));
        } catch (const std::exception&) {
        }
    }
    ASSERT_FALSE(grandchild.empty());
    const pid_t grandchildPid = std::stoi(grandchild);
    EXPECT_TRUE(child.Running());
    // The shell ignores SIGTERM, and the sleep inherits that, so neither goes in the 200 ms of
    // grace and SIGKILL has to follow.
    child.Stop(SIGTERM, 200);
    EXPECT_FALSE(child.Running());
    ASSERT_TRUE(child.WaitStatus());
    // WTERMSIG has a meaning only for a process ended by a signal, hence this check first.
    EXPECT_TRUE(WIFSIGNALED(*child.WaitStatus()));
    EXPECT_EQ(WTERMSIG(*child.WaitStatus()), SIGKILL);
    // The grandchild got the group's SIGKILL. Bounded wait for it to die.
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        // Signal 0 delivers nothing and only asks whether the process exists. A zombie still
        // exists to kill(), so its state is looked up as well.
        gone = kill(grandchildPid, 0) != 0 || Zombie(grandchildPid);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(ReadTestFile(log), "started\n");
}

TEST(StartOnFreePort, MovesToAnotherPortWhenTheFirstIsTaken)
{
    TTempDir dir("start");
    std::vector<std::uint16_t> tried;
    int blocker = -1;
    const TStartedServer server = StartOnFreePort(
        "tinyproxy",
        [&](std::uint16_t port) -> std::vector<std::string> {
            tried.push_back(port);
            // The port is recorded just above, so a size of 1 marks the first attempt and the
            // blocker is set up once only.
            if (tried.size() == 1) {
                // Somebody else takes the port between our look and the server's bind.
                const TLoopbackAddress address(false, port);
                blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                EXPECT_EQ(bind(blocker, address.Get(), address.Length), 0);
                EXPECT_EQ(listen(blocker, 1), 0);
            }
            // Written anew for each attempt, because the port is part of the configuration.
            WriteTestFile(dir.File("conf"), "Port " + std::to_string(port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                                "LogFile \"" + dir.File("log") + "\"\n");
            return {"tinyproxy", "-d", "-c", dir.File("conf")};
        },
        {dir.File("out"), dir.File("log")});
    // Held until the server is up, so that the first port stays taken during the whole search.
    close(blocker);
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_EQ(server.Port, tried[1]);
    // Asks who owns the listener: an open port alone could belong to another process.
    EXPECT_TRUE(ProcessListensOn(server.Process.Pid(), server.Port));
}

TEST(StartOnFreePort, ServerThatNeverListensFailsWithItsLog)
{
    TTempDir dir("start");
    // A try block instead of EXPECT_THROW, since the message itself is examined. The shell sleeps
    // far beyond the 300 ms limit, so it is still alive when the wait ends.
    try {
        StartOnFreePort(
            "sh", [&](std::uint16_t) -> std::vector<std::string> { return {"sh", "-c", "echo not listening; sleep 30"}; },
            {dir.File("out")}, 300);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("sh did not listen"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not listening"), std::string::npos) << e.what();
    }
}
