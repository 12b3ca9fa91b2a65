// The event-loop glue on the Win32 message queue: private messages arrive in
// posting order after the running handler returns, with their numbers, through
// the thread's queue; one ProcessMessages call also handles what handlers post
// during it; timers fire once; a terminate request made before the loop ends it.
#include "Application.h"
#include "NotifyWindow.h"
#include "Timer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <vector>

TEST(NotifyWindow, DeliversInPostingOrderAfterTheRunningHandler)
{
    std::vector<unsigned> seen;
    TNotifyWindow* self = nullptr;
    TNotifyWindow window([&](unsigned m) {
        seen.push_back(m);
        if (m == 1) {
            self->Post(3);
            seen.push_back(100); // still inside the handler of 1
        }
    });
    self = &window;
    window.Post(1);
    window.Post(2);
    EXPECT_TRUE(seen.empty()) << "nothing runs inside Post";
    Application::ProcessMessages();
    EXPECT_EQ(seen, (std::vector<unsigned>{1, 100, 2, 3}));
}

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

// A handler that posts itself again cannot hold ProcessMessages: each call
// handles what handlers post during it for a bounded number of passes (on
// Linux as well), then returns. The handler gives up by itself after many
// rounds, so a pump without the bound ends too, with far more calls.
TEST(NotifyWindow, AHandlerThatPostsItselfForeverDoesNotHoldProcessMessages)
{
    int calls = 0;
    TNotifyWindow* self = nullptr;
    TNotifyWindow window([&](unsigned) {
        if (++calls < 100000)
            self->Post(1);
    });
    self = &window;
    window.Post(1);
    Application::ProcessMessages();
    EXPECT_GE(calls, 2) << "what a handler posts is handled in the same call";
    EXPECT_LE(calls, 64);
    const int first = calls;
    Application::ProcessMessages();
    EXPECT_GT(calls, first) << "the next call goes on with it";
}

TEST(NotifyWindow, QueuedMessagesDieWithTheWindow)
{
    int calls = 0;
    {
        TNotifyWindow window([&](unsigned) { ++calls; });
        window.Post(1);
    }
    Application::ProcessMessages();
    EXPECT_EQ(calls, 0);
}

TEST(NotifyWindow, AHandlerMayDestroyItsOwnWindow)
{
    auto window = std::make_unique<TNotifyWindow>(nullptr);
    int calls = 0;
    window = std::make_unique<TNotifyWindow>([&](unsigned) {
        ++calls;
        window.reset();
    });
    window->Post(1);
    window->Post(2);
    Application::ProcessMessages();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(window, nullptr);
}

TEST(NotifyWindow, AnEscapingExceptionGoesToTheHandler)
{
    std::string caught;
    Application::SetExceptionHandler([&](std::exception_ptr e) { caught = Application::ExceptionMessage(e); });
    int after = 0;
    TNotifyWindow window([&](unsigned m) {
        if (m == 1)
            throw std::runtime_error("boom");
        ++after;
    });
    window.Post(1);
    window.Post(2);
    Application::ProcessMessages();
    Application::SetExceptionHandler(nullptr);
    EXPECT_EQ(caught, "boom");
    EXPECT_EQ(after, 1);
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

// Must stay the last test of the binary: the terminate request is for good.
TEST(ApplicationZ, TerminateBeforeTheLoopEndsIt)
{
    Application::Terminate();
    // A pump between the request and the loop takes the quit message; Run
    // must still not enter a loop that nothing would end.
    Application::ProcessMessages();
    bool ranTooLong = false;
    TTimer guard([&] {
        ranTooLong = true;
        PostQuitMessage(1);
    });
    guard.Start(5000);
    EXPECT_EQ(Application::Run(), 0);
    EXPECT_FALSE(ranTooLong);
    EXPECT_TRUE(Application::Terminated());
}
