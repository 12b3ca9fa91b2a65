// The event-loop glue: private messages arrive in posting order after the
// running handler returns; one ProcessMessages call also handles what handlers
// post during it, for a bounded number of passes; a terminate request made
// before the loop ends it. Built for every system, over the platform's faces.
#include "Application.h"
#include "NotifyWindow.h"
#include "Timer.h"

#include <gtest/gtest.h>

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

// A handler that posts itself again cannot hold ProcessMessages: each call
// handles what handlers post during it for a bounded number of passes (64;
// a pass of Qt's loop may take a message twice), then returns. The handler
// gives up by itself after 100000 rounds, so a pump without the bound ends
// too, with far more calls.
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
    EXPECT_LE(calls, 2 * 64);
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

TEST(NotifyWindow, AnEscapingExceptionGoesToTheHandlerNotToTheLoop)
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

// A handler may end its owner, and the owner's window with it, or put a new
// window in its place; it then goes on running. What it holds (its captures)
// must live until it returns, and the messages still queued for the old window
// are not delivered. The handler below touches only statics after the reset,
// as a real one would touch only what it knows to be alive.
namespace {
struct TProbe {
    static inline int Alive = 0;
    TProbe() { ++Alive; }
    ~TProbe() { --Alive; }
    TProbe(const TProbe&) = delete;
    TProbe& operator=(const TProbe&) = delete;
};
std::unique_ptr<TNotifyWindow> OwnedWindow;
int ProbesAliveAfterTheReset = -1;
int Deliveries = 0;
} // namespace

TEST(NotifyWindow, AHandlerThatEndsOrReplacesItsWindowKeepsWhatItHolds)
{
    for (const bool replace : {false, true}) {
        ProbesAliveAfterTheReset = -1;
        Deliveries = 0;
        OwnedWindow = std::make_unique<TNotifyWindow>([probe = std::make_shared<TProbe>(), replace](unsigned) {
            ++Deliveries;
            if (replace)
                OwnedWindow = std::make_unique<TNotifyWindow>([](unsigned) { ++Deliveries; });
            else
                OwnedWindow.reset();
            ProbesAliveAfterTheReset = TProbe::Alive;
        });
        OwnedWindow->Post(1);
        OwnedWindow->Post(2);
        Application::ProcessMessages();
        const char* how = replace ? "replaced" : "destroyed";
        EXPECT_EQ(ProbesAliveAfterTheReset, 1) << how << ": the handler's captures died under it";
        EXPECT_EQ(Deliveries, 1) << how;
        EXPECT_EQ(TProbe::Alive, 0) << how;
        OwnedWindow.reset();
    }
}

// Must stay the last test of the binary: the terminate request is for good.
TEST(ApplicationZ, TerminateBeforeTheLoopEndsIt)
{
    Application::Terminate();
    // A pump between the request and the loop takes the queued quit; Run must
    // still not enter a loop that nothing would end.
    Application::ProcessMessages();
    bool ranTooLong = false;
    TTimer guard([&] {
        ranTooLong = true;
        Application::Terminate(); // a loop that ignored the first request ends by this one
    });
    guard.Start(5000);
    EXPECT_EQ(Application::Run(), 0);
    EXPECT_FALSE(ranTooLong);
    EXPECT_TRUE(Application::Terminated());
}
