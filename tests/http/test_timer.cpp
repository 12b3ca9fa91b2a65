// The platform timer behind THttpCli's time limit, and the bounded wait of the
// synchronous request: firing from the loop only, re-arming, stopping, a
// failing callback, a callback that destroys its timer, and a wait that ends
// on the next event.
#include "Timer.h"

#include "Application.h"
#include "Exception.h"
#include "NotifyWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the message loop on the calling thread until done() holds. It gives up with false after
// five seconds, so a callback that never comes fails the test instead of hanging it. A condition
// that already holds returns true without processing a message.
bool PumpUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Application::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TTimer, FiresOnceFromTheLoop)
{
    int fired = 0;
    TTimer timer([&] { ++fired; });
    EXPECT_FALSE(timer.Active());
    timer.Start(0);
    EXPECT_TRUE(timer.Active());
    EXPECT_EQ(fired, 0) << "never inside Start";
    ASSERT_TRUE(PumpUntil([&] { return fired > 0; }));
    EXPECT_FALSE(timer.Active());
    // Twenty further passes give a timer that wrongly repeats the chance to raise the count to 2.
    for (int i = 0; i < 20; ++i)
        Application::ProcessMessages();
    EXPECT_EQ(fired, 1);
}

TEST(TTimer, StartAgainForgetsTheEarlierCountdown)
{
    int fired = 0;
    TTimer timer([&] { ++fired; });
    timer.Start(0);
    // Replaces a countdown of 0 that is already due. If the first one survived, the passes below
    // would fire it; the new one cannot end within them.
    timer.Start(60000);
    for (int i = 0; i < 20; ++i)
        Application::ProcessMessages();
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer.Active());
    // Replaces the 60-second countdown, which PumpUntil would not outlast.
    timer.Start(-5); // counts as 0
    ASSERT_TRUE(PumpUntil([&] { return fired > 0; }));
    EXPECT_EQ(fired, 1);
}

TEST(TTimer, StopKeepsItFromFiring)
{
    int fired = 0;
    TTimer timer([&] { ++fired; });
    timer.Start(0);
    timer.Stop();
    EXPECT_FALSE(timer.Active());
    for (int i = 0; i < 20; ++i)
        Application::ProcessMessages();
    EXPECT_EQ(fired, 0);
}

TEST(TTimer, FailingCallbackGoesToTheExceptionHandler)
{
    std::vector<std::string> reported;
    Application::SetExceptionHandler([&](std::exception_ptr e) { reported.push_back(Application::ExceptionMessage(e)); });
    TTimer timer([] { throw Exception("timer failed"); });
    timer.Start(0);
    // EXPECT rather than ASSERT, so that a failure still reaches the line that removes the
    // handler, which refers to a local vector.
    EXPECT_TRUE(PumpUntil([&] { return !reported.empty(); }));
    EXPECT_EQ(reported, std::vector<std::string>{"timer failed"});
    Application::SetExceptionHandler(nullptr);
}

TEST(TTimer, CallbackMayDestroyItsTimer)
{
    std::unique_ptr<TTimer> timer;
    bool fired = false;
    timer = std::make_unique<TTimer>([&] {
        fired = true;
        // Destroys the timer while its callback runs, so nothing captured is touched after this
        // line.
        timer.reset();
    });
    timer->Start(0);
    ASSERT_TRUE(PumpUntil([&] { return fired; }));
    EXPECT_EQ(timer, nullptr);
    Application::ProcessMessages();
}

TEST(WaitForEvents, EndsWithAPostedMessageOrItsLimit)
{
    int handled = 0;
    TNotifyWindow window([&](unsigned) { ++handled; });
    window.Post(1);
    // The message is queued before the wait begins, so the wait has to notice what is already
    // there.
    WaitForEvents(60000);
    Application::ProcessMessages();
    EXPECT_EQ(handled, 1);
    // Nothing to do: the limit ends the wait.
    WaitForEvents(10);
    EXPECT_EQ(handled, 1);
}

} // namespace
