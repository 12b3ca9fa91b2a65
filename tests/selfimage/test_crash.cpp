// Crash safety: one of the three processes of an exchange is killed (SIGKILL)
// at a random moment of its life, many times over. Afterwards the program's
// file is always the old or the new image, whole, and runs, and its next
// start leaves nothing of the broken exchange in the folder.
#include "Harness.h"

#include "support/TFatMount.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Harness;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

const std::string Probe = TAVELK_PROBE_PATH;
const std::string Name = "my probe";
enum Role { P, T, Back, Roles };
const char* const RoleNames[] = {"program", "temporary copy", "restarted program"};

// Runs one exchange. When victim < Roles, kills that role's process after
// delay from the moment it was first seen. Returns, per role, how long it was
// seen alive (for calibration) and whether the kill landed.
struct Outcome {
    microseconds Life[Roles] = {};
    bool Killed = false;
};

Outcome Exchange(const std::string& dir, const std::vector<std::string>& env, int victim, microseconds delay,
                 bool& finished)
{
    Outcome o;
    const pid_t p = Start(dir, dir + Name, "", env, dir + "../p.out", dir + "../p.err");
    pid_t pids[Roles] = {p, 0, 0};
    steady_clock::time_point seen[Roles] = {steady_clock::now()};
    std::set<pid_t> done;
    const auto deadline = steady_clock::now() + 20s;
    for (;;) {
        const std::set<pid_t> children = Children();
        if (children.empty()) // the exchange is over
            break;
        for (pid_t c : children) {
            int status;
            if (done.count(c) || waitpid(c, &status, WNOHANG) != c)
                continue;
            done.insert(c);
            for (int i = 0; i < Roles; ++i)
                if (pids[i] == c)
                    o.Life[i] = duration_cast<microseconds>(steady_clock::now() - seen[i]);
        }
        for (pid_t c : children) {
            // Roles appear in order: the first child that is not P is T.
            if (c == pids[P] || c == pids[T] || c == pids[Back] || done.count(c))
                continue;
            const int role = pids[T] == 0 ? T : Back;
            if (pids[role] == 0) {
                pids[role] = c;
                seen[role] = steady_clock::now();
            }
        }
        if (victim < Roles && !o.Killed && pids[victim] && !done.count(pids[victim])
            && steady_clock::now() - seen[victim] >= delay) {
            kill(pids[victim], SIGKILL);
            o.Killed = true;
        }
        if (steady_clock::now() > deadline) {
            for (pid_t c : Children())
                kill(c, SIGKILL);
            finished = false;
        }
        std::this_thread::sleep_for(200us);
    }
    return o;
}

// Where the program lies: a folder of the machine's own file system, and a
// FAT32 file system as on a USB stick, which keeps no modes and is written
// far more slowly (the payload is smaller there, so that as many kills land).
struct TPlace {
    const char* Name;
    bool Fat32;
    size_t PayloadBytes;
    int Seconds; // bound of the kill trials
};

void PrintTo(const TPlace& place, std::ostream* os)
{
    *os << place.Name;
}

} // namespace

class CrashSafety : public testing::TestWithParam<TPlace> {};

INSTANTIATE_TEST_SUITE_P(Folders, CrashSafety,
                         testing::Values(TPlace{"LocalFolder", false, 16 << 20, 80}, TPlace{"Fat32", true, 1 << 20, 150}),
                         [](const testing::TestParamInfo<TPlace>& info) { return std::string(info.param.Name); });

TEST_P(CrashSafety, KillAtRandomMomentsLeavesOldOrNewImageThatRuns)
{
    TWorkDir dir;
    std::unique_ptr<TFatMount> fat;
    std::vector<std::string> env;
    if (GetParam().Fat32) {
        fat = std::make_unique<TFatMount>(dir.Outer + "fat.img", dir.Work, 256);
        if (!fat->SkipReason().empty())
            GTEST_SKIP() << fat->SkipReason();
        ASSERT_TRUE(fat->Mounted()) << fat->Failure();
        KeepChild(fat->DaemonPid());
        // fusefat takes no appends to a file once closed: the log lies outside.
        env.push_back("TAVELK_PROBE_LOG_DIR=" + dir.Outer);
    }
    const std::string original = ReadFile(Probe);
    std::string payload(GetParam().PayloadBytes, '\0'); // writes long enough for kills to land inside them
    std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
    for (char& c : payload)
        c = static_cast<char>(random());
    const std::string newImage = CommittedImage(original, payload);

    auto fresh = [&] {
        dir.Reset();
        WriteFile(dir.Work + Name, original, 0755);
        WriteFile(dir.Work + "probe-commit", payload);
    };

    // Calibration: how long each role lives in an undisturbed exchange.
    microseconds life[Roles] = {};
    for (int i = 0; i < 3; ++i) {
        fresh();
        bool finished = true;
        const Outcome o = Exchange(dir.Work, env, Roles, {}, finished);
        ASSERT_TRUE(finished);
        ASSERT_EQ(ReadFile(dir.Work + Name), newImage);
        for (int r = 0; r < Roles; ++r)
            life[r] = std::max(life[r], o.Life[r]);
    }
    for (int r = 0; r < Roles; ++r)
        std::printf("%s lives up to %lld us\n", RoleNames[r], static_cast<long long>(life[r].count()));

    int kills[Roles] = {}, oldCount = 0, newCount = 0;
    const auto stop = steady_clock::now() + seconds(GetParam().Seconds);
    for (int i = 0; i < 120 && steady_clock::now() < stop; ++i) {
        fresh();
        const int victim = i % Roles;
        const microseconds delay(std::uniform_int_distribution<long long>(0, life[victim].count() * 11 / 10)(random));
        bool finished = true;
        const Outcome o = Exchange(dir.Work, env, victim, delay, finished);
        ASSERT_TRUE(finished) << "an exchange did not end within its bound";
        kills[victim] += o.Killed;

        const std::string now = ReadFile(dir.Work + Name);
        const bool isOld = now == original, isNew = now == newImage;
        ASSERT_TRUE(isOld || isNew) << "after killing the " << RoleNames[victim] << " at " << delay.count()
                                    << " us the program's file is " << now.size() << " bytes, neither image";
        (isOld ? oldCount : newCount)++;
        EXPECT_NE(Mode(dir.Work + Name) & 0100, 0u);

        // Runnable: a plain start reads the blocks of whichever image it is.
        unlink((dir.Work + "probe-commit").c_str());
        std::string out;
        std::vector<std::string> runEnv = env;
        runEnv.push_back("TAVELK_PROBE_TIMEOUT_MS=5000");
        ASSERT_EQ(RunProgram(dir.Work, dir.Work + Name, "", runEnv, &out), 0);
        EXPECT_EQ(out, isNew ? "HTMLData " + std::to_string(payload.size()) + " Left 323 Top -4\n"
                             : "HTMLData 0 Left  Top \n");
        // Whatever the killed run left on its way is gone after that start.
        for (const std::string& leftover : {Name + ".tavelk-new", std::string("temp0a0.exe.tavelk-new"),
                                            std::string("temp0a0.exe")})
            EXPECT_FALSE(Exists(dir.Work + leftover))
                << leftover << " after killing the " << RoleNames[victim] << " at " << delay.count() << " us";
    }
    std::printf("kills: program %d, temporary copy %d, restarted program %d; old image %d, new image %d\n",
                kills[P], kills[T], kills[Back], oldCount, newCount);
    for (int r = 0; r < Roles; ++r)
        EXPECT_GE(kills[r], 3) << RoleNames[r];
    EXPECT_GT(oldCount, 0);
    EXPECT_GT(newCount, 0);
}
