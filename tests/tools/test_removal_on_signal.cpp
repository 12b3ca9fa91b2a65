// The removal of a fresh output file when a signal ends the program (Ctrl-C,
// TERM, HUP; on Windows the console's Ctrl+C, Ctrl+Break and close): the
// names the handler hands to the system's deletion, and, on POSIX, the
// removal itself in a child that a signal ends.
#include "TRemovalOnSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

bool Holds(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct TNameCase {
    std::string Armed;
    std::string Handed; // what the deletion gets
};

// A path whose full length passes MAX_PATH (260) many times over.
std::string LongTail(char separator)
{
    std::string tail;
    for (int i = 0; i < 6; ++i)
        tail += std::string(60, static_cast<char>('a' + i)) + separator;
    return tail + "doc.html.tavelk-new";
}

TEST(RemovalOnSignal, TheDeletionGetsANameTheSystemTakes)
{
#ifdef _WIN32
    // A full path of MAX_PATH characters or more reaches DeleteFileW only
    // with the long-path prefix (on a Windows without the long-path setting).
    const std::vector<TNameCase> cases = {
        {"C:\\out\\doc.html.tavelk-new", "C:\\out\\doc.html.tavelk-new"},
        {"C:\\\xc3\xa4rger\\\xe2\x82\xac.tavelk-new", "C:\\\xc3\xa4rger\\\xe2\x82\xac.tavelk-new"},
        {"C:\\" + LongTail('\\'), "\\\\?\\C:\\" + LongTail('\\')},
        {"C:/" + LongTail('/'), "\\\\?\\C:\\" + LongTail('\\')},
        {"\\\\server\\share\\" + LongTail('\\'), "\\\\?\\UNC\\server\\share\\" + LongTail('\\')},
        {"\\\\?\\C:\\" + LongTail('\\'), "\\\\?\\C:\\" + LongTail('\\')},
    };
#else
    const std::vector<TNameCase> cases = {
        {"out/doc.html.tavelk-new", "out/doc.html.tavelk-new"},
        {"/tmp/\xc3\xa4rger/\xe2\x82\xac.tavelk-new", "/tmp/\xc3\xa4rger/\xe2\x82\xac.tavelk-new"},
        {"/tmp/" + LongTail('/'), "/tmp/" + LongTail('/')},
    };
#endif
    for (const TNameCase& c : cases) {
        TRemovalOnSignal removal;
        removal.Arm(c.Armed);
        EXPECT_TRUE(removal.Armed());
        EXPECT_TRUE(Holds(TRemovalOnSignal::ArmedNames(), c.Handed)) << c.Armed;
        removal.Disarm();
        EXPECT_FALSE(Holds(TRemovalOnSignal::ArmedNames(), c.Handed)) << c.Armed;
    }
}

TEST(RemovalOnSignal, EntriesAreTakenAgainAndLongerNamesFit)
{
    // Ten at once (-Z), then fewer with longer names in the entries they left.
    std::vector<std::string> names;
    {
        std::vector<TRemovalOnSignal> removals(10);
        for (size_t i = 0; i < removals.size(); ++i) {
            names.push_back("file-" + std::to_string(i));
            removals[i].Arm(names.back());
        }
        const std::vector<std::string> armed = TRemovalOnSignal::ArmedNames();
        for (const std::string& name : names)
            EXPECT_TRUE(Holds(armed, name)) << name;
    }
    EXPECT_TRUE(TRemovalOnSignal::ArmedNames().empty());
    TRemovalOnSignal first, second;
    const std::string longer = std::string(1000, 'x');
    first.Arm(longer);
    second.Arm("short");
    first.Arm("again"); // arming anew lets the earlier name go
    const std::vector<std::string> armed = TRemovalOnSignal::ArmedNames();
    EXPECT_EQ(armed.size(), 2u);
    EXPECT_TRUE(Holds(armed, "again"));
    EXPECT_TRUE(Holds(armed, "short"));
}

#ifndef _WIN32
bool Exists(const std::string& name)
{
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

// A child arms one fresh file, arms and disarms another, and is ended by the
// signal: the armed file is gone, the other stays, and the signal still ends
// the process (its status says so).
TEST(RemovalOnSignal, TheSignalRemovesTheArmedFileAndStillEndsTheProcess)
{
    char dirTemplate[] = "/tmp/tavelk-removal-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string armed = dir + "/armed-" + std::to_string(sig);
        const std::string kept = dir + "/kept-" + std::to_string(sig);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (const std::string& name : {armed, kept}) {
                const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                if (fd < 0)
                    ::_exit(2);
                ::close(fd);
            }
            TRemovalOnSignal removal, disarmed;
            removal.Arm(armed);
            disarmed.Arm(kept);
            disarmed.Disarm();
            ::raise(sig);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
        EXPECT_FALSE(Exists(armed)) << armed;
        EXPECT_TRUE(Exists(kept)) << kept;
        ::unlink(armed.c_str());
        ::unlink(kept.c_str());
    }
    ::rmdir(dir.c_str());
}
#endif

} // namespace
