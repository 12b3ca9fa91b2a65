// The event-loop glue on the Win32 message queue, beyond what the shared test
// of every system checks (tests/platform/test_application.cpp): private
// messages keep their numbers in the thread's queue; timers fire once; the
// bounded wait.
#include "Application.h"
#include "NotifyWindow.h"
#include "Timer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <vector>

// The HTTP client's private messages are window messages of the thread's
// queue with their own numbers, as the component was designed with; numbers
// outside the private range still reach the handler unchanged.
TEST(NotifyWindow, PrivateMessagesKeepTheirNumbersInTheThreadsQueue)
{
    std::vector<unsigned> seen;
    TNotifyWindow window([&](unsigned m) { seen.push_back(m); });
    window.Post(1025);
    window.Post(1026);
    window.Post(1027);
    window.Post(2);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 1025, 1027, PM_NOREMOVE));
    EXPECT_EQ(msg.message, 1025u);
    EXPECT_EQ(GetAncestor(msg.hwnd, GA_PARENT), GetAncestor(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr), GA_PARENT))
        << "a message-only window";
    Application::ProcessMessages();
    EXPECT_EQ(seen, (std::vector<unsigned>{1025, 1026, 1027, 2}));
}

namespace {

// Pumps until done() or about two seconds have passed.
template <typename TDone>
bool PumpUntil(TDone done)
{
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > 2000)
            return false;
        WaitForEvents(20);
    }
    return true;
}

} // namespace

TEST(Timer, FiresOnceAndStopDisarms)
{
    int fired = 0;
    TTimer timer([&] { ++fired; });
    timer.Start(15);
    EXPECT_TRUE(timer.Active());
    ASSERT_TRUE(PumpUntil([&] { return fired > 0; }));
    EXPECT_FALSE(timer.Active());
    // Single shot: nothing more comes.
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 100)
        WaitForEvents(20);
    EXPECT_EQ(fired, 1);

    timer.Start(15);
    timer.Stop();
    EXPECT_FALSE(timer.Active());
    const DWORD again = GetTickCount();
    while (GetTickCount() - again < 100)
        WaitForEvents(20);
    EXPECT_EQ(fired, 1);
}

TEST(Timer, StartAgainForgetsTheEarlierCountdown)
{
    DWORD firedAt = 0;
    TTimer timer([&] { firedAt = GetTickCount(); });
    const DWORD start = GetTickCount();
    timer.Start(50);
    timer.Start(300);
    ASSERT_TRUE(PumpUntil([&] { return firedAt != 0; }));
    EXPECT_GE(firedAt - start, 250u);
}

TEST(Timer, TheHandlerMayDestroyTheTimer)
{
    int fired = 0;
    auto timer = std::make_unique<TTimer>(nullptr);
    timer = std::make_unique<TTimer>([&] {
        ++fired;
        timer.reset();
    });
    timer->Start(0);
    ASSERT_TRUE(PumpUntil([&] { return fired > 0; }));
    EXPECT_EQ(timer, nullptr);
}

TEST(WaitForEvents, ReturnsByItsLimitWhenNothingComes)
{
    const DWORD start = GetTickCount();
    WaitForEvents(50);
    const DWORD took = GetTickCount() - start;
    EXPECT_LT(took, 1000u);
}

TEST(WaitForEvents, HandlesAMessageThatWasAlreadyWaiting)
{
    int calls = 0;
    TNotifyWindow window([&](unsigned) { ++calls; });
    window.Post(1025);
    WaitForEvents(5000);
    EXPECT_EQ(calls, 1);
}

