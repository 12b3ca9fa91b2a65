// The event-loop glue: private messages arrive in posting order after the
// running handler returns; one ProcessMessages call also handles what handlers
// post during it, for a bounded number of passes; a terminate request made
// before the loop ends it. Built for every system, over the platform's faces.
#include "Application.h"
#include "NotifyWindow.h"
#include "Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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

// Many owners with many messages each, posted interleaved: every owner sees
// its own in the order they were posted, and none is lost or doubled.
TEST(NotifyWindow, ManyOwnersEachReceiveTheirMessagesInPostingOrder)
{
    constexpr unsigned Owners = 64;
    constexpr unsigned PerOwner = 100; // 6400 in all: under the 10,000 a Windows queue holds
    std::vector<std::vector<unsigned>> seen(Owners);
    std::vector<std::unique_ptr<TNotifyWindow>> windows;
    for (unsigned i = 0; i < Owners; ++i)
        windows.push_back(std::make_unique<TNotifyWindow>([&seen, i](unsigned m) { seen[i].push_back(m); }));
    // Owners in a scrambled order on each round, so that neither the owners'
    // order nor the messages' follows the creation order.
    for (unsigned m = 0; m < PerOwner; ++m)
        for (unsigned k = 0; k < Owners; ++k)
            windows[(k * 37 + m) % Owners]->Post(m);
    for (int i = 0; i < 10; ++i)
        Application::ProcessMessages();
    std::vector<unsigned> expected(PerOwner);
    for (unsigned m = 0; m < PerOwner; ++m)
        expected[m] = m;
    for (unsigned i = 0; i < Owners; ++i)
        EXPECT_EQ(seen[i], expected) << "owner " << i;
}

// An owner destroyed by the handler of an earlier message of the same pass:
// its queued messages are dropped, also when a new window takes its place
// (likely at the same address).
TEST(NotifyWindow, AWindowDestroyedByAnEarlierHandlerGetsNothingMore)
{
    for (const bool replace : {false, true}) {
        std::vector<std::string> seen;
        std::unique_ptr<TNotifyWindow> victim;
        TNotifyWindow killer([&](unsigned m) {
            seen.push_back("killer" + std::to_string(m));
            victim.reset();
            if (replace)
                victim = std::make_unique<TNotifyWindow>([&](unsigned n) { seen.push_back("new" + std::to_string(n)); });
        });
        victim = std::make_unique<TNotifyWindow>([&](unsigned m) { seen.push_back("victim" + std::to_string(m)); });
        victim->Post(1);
        killer.Post(2);
        victim->Post(3);
        victim->Post(4);
        Application::ProcessMessages();
        EXPECT_EQ(seen, (std::vector<std::string>{"victim1", "killer2"})) << (replace ? "replaced" : "destroyed");
    }
}

// Posts from other threads reach the loop's thread, wake a loop that is
// waiting for nothing else, and keep each thread's order.
TEST(NotifyWindow, PostsFromOtherThreadsArriveInTheirOrder)
{
    constexpr unsigned Threads = 3;
    constexpr unsigned PerThread = 2000;
    std::vector<std::vector<unsigned>> seen(Threads);
    unsigned total = 0;
    TNotifyWindow window([&](unsigned m) {
        seen[m / PerThread].push_back(m % PerThread);
        ++total;
    });
    std::atomic<bool> go = false;
    std::vector<std::thread> posters;
    for (unsigned t = 0; t < Threads; ++t)
        posters.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (unsigned m = 0; m < PerThread; ++m) {
                window.Post(t * PerThread + m);
                if (m % 500 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // let the loop go to sleep
            }
        });
    go = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (total < Threads * PerThread && std::chrono::steady_clock::now() < deadline)
        WaitForEvents(1000); // nothing else wakes it: the posts must
    for (std::thread& t : posters)
        t.join();
    Application::ProcessMessages();
    ASSERT_EQ(total, Threads * PerThread);
    std::vector<unsigned> expected(PerThread);
    for (unsigned m = 0; m < PerThread; ++m)
        expected[m] = m;
    for (unsigned t = 0; t < Threads; ++t)
        EXPECT_EQ(seen[t], expected) << "thread " << t;
}

// A handler that waits (ProcessMessages inside it) sees the messages posted
// before its own run first, then what it posts itself, all before its wait
// returns; nothing runs twice afterwards.
TEST(NotifyWindow, ANestedWaitRunsWhatWasQueuedThenWhatTheHandlerPosts)
{
    std::vector<std::string> seen;
    TNotifyWindow* other = nullptr;
    TNotifyWindow waiter([&](unsigned m) {
        seen.push_back("waiter" + std::to_string(m));
        if (m == 1) {
            other->Post(10);
            Application::ProcessMessages();
            seen.push_back("wait returned");
        }
    });
    TNotifyWindow second([&](unsigned m) {
        seen.push_back("other" + std::to_string(m));
        if (m == 10)
            other->Post(11); // posted from inside the nested wait: still handled in it
    });
    other = &second;
    waiter.Post(1);
    waiter.Post(2);
    second.Post(3);
    Application::ProcessMessages();
    Application::ProcessMessages();
    EXPECT_EQ(seen, (std::vector<std::string>{"waiter1", "waiter2", "other3", "other10", "other11", "wait returned"}));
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
