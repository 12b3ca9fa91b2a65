// The event-loop glue: private messages arrive in posting order after the
// running handler returns; one ProcessMessages call also handles what handlers
// post during it; a terminate request made before the loop ends it.
#include "Application.h"
#include "NotifyWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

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

TEST(NotifyWindow, AnEscapingExceptionGoesToTheHandlerNotToQt)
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

// Must stay the last test of the binary: the terminate request is for good.
TEST(ApplicationZ, TerminateBeforeTheLoopEndsIt)
{
    Application::Terminate();
    // A pump between the request and the loop takes the queued quit; Run must
    // still not enter a loop that nothing would end.
    Application::ProcessMessages();
    bool ranTooLong = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] { ranTooLong = true; QCoreApplication::exit(1); });
    guard.start(5000);
    EXPECT_EQ(Application::Run(), 0);
    EXPECT_FALSE(ranTooLong);
    EXPECT_TRUE(Application::Terminated());
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
