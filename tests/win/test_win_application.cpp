// The event-loop glue on the Win32 message queue, beyond what the shared test
// of every system checks (tests/platform/test_application.cpp): private
// messages wait in a queue of ours behind one wake-up, so that any number may
// wait (the system queue takes 10,000 posted messages per thread by default),
// also when posted from other threads; components share the thread's windows;
// timers fire once; the bounded wait.
#include "Application.h"
#include "NotifyWindow.h"
#include "TWSocket.h"
#include "Timer.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Pumps until done() or about limitMs have passed.
template <typename TDone>
bool PumpUntil(TDone done, DWORD limitMs = 2000)
{
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > limitMs)
            return false;
        WaitForEvents(20);
    }
    return true;
}

// Takes every posted message out of the thread's system queue, for counting,
// and puts them back in the same order.
class TSystemQueueLook {
public:
    TSystemQueueLook()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            Taken.push_back(msg);
    }
    ~TSystemQueueLook()
    {
        for (const MSG& msg : Taken)
            PostMessageW(msg.hwnd, msg.message, msg.wParam, msg.lParam);
    }
    // WM_TIMER is made by the system when it is looked for, not posted.
    size_t Posted() const
    {
        size_t n = 0;
        for (const MSG& msg : Taken)
            n += msg.message != WM_TIMER;
        return n;
    }

private:
    std::vector<MSG> Taken;
};

std::vector<unsigned> Numbers(unsigned count)
{
    std::vector<unsigned> numbers(count);
    for (unsigned i = 0; i < count; ++i)
        numbers[i] = i;
    return numbers;
}

// The message-only windows of this process.
int MessageOnlyWindows()
{
    int count = 0;
    HWND window = nullptr;
    while ((window = FindWindowExW(HWND_MESSAGE, window, nullptr, nullptr)) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        count += process == GetCurrentProcessId();
    }
    return count;
}

} // namespace

// Every number reaches the handler as it was posted: the HTTP client's
// 1025..1027 as well as numbers that would be the system's own as window
// messages.
TEST(NotifyWindow, NumbersReachTheHandlerUnchanged)
{
    const std::vector<unsigned> posted{1025, 1026, 1027, 2, WM_TIMER, 0xC123, 0xFFFFFFFF};
    std::vector<unsigned> seen;
    TNotifyWindow window([&](unsigned m) { seen.push_back(m); });
    for (unsigned m : posted)
        window.Post(m);
    Application::ProcessMessages();
    EXPECT_EQ(seen, posted);
}

// 25,000 private messages for 500 owners, posted without going back to the
// loop: far past the 10,000 that a thread's system queue takes, so that one
// system message each would lose the rest on Windows. They wait behind one
// wake-up; once the loop runs, every one arrives once, in posting order for
// each owner, except those of owners that are gone by then.
TEST(PostQueue, MessagesFarPastTheSystemQuotaArriveOnceInOrder)
{
    constexpr unsigned Owners = 500;
    constexpr unsigned PerOwner = 50;
    // Owners with a part to play; the others only count.
    constexpr unsigned GoneBeforeTheLoop = 7;
    constexpr unsigned DestroysTheNext = 20;  // at its first message, before the next one's first
    constexpr unsigned DestroyedByThePrevious = 21;
    constexpr unsigned DestroysItselfAt25 = 30;
    std::vector<std::vector<unsigned>> seen(Owners);
    std::vector<std::unique_ptr<TNotifyWindow>> windows(Owners);
    size_t delivered = 0;
    for (unsigned owner = 0; owner < Owners; ++owner) {
        windows[owner] = std::make_unique<TNotifyWindow>([&, owner](unsigned m) {
            seen[owner].push_back(m);
            ++delivered;
            if (owner == DestroysTheNext)
                windows[DestroyedByThePrevious].reset();
            if (owner == DestroysItselfAt25 && m == 25)
                windows[owner].reset();
        });
    }
    for (unsigned m = 0; m < PerOwner; ++m) {
        for (unsigned owner = 0; owner < Owners; ++owner)
            windows[owner]->Post(m);
    }
    windows[GoneBeforeTheLoop].reset();
    {
        const TSystemQueueLook look;
        EXPECT_EQ(look.Posted(), 1u) << "the private messages are in the system queue";
    }
    ASSERT_TRUE(PumpUntil([&] { return delivered >= (Owners - 2) * PerOwner - (PerOwner - 26); }, 20000))
        << delivered << " delivered";
    Application::ProcessMessages();
    for (unsigned owner = 0; owner < Owners; ++owner) {
        std::vector<unsigned> expected = Numbers(PerOwner);
        if (owner == GoneBeforeTheLoop || owner == DestroyedByThePrevious)
            expected.clear();
        if (owner == DestroysItselfAt25)
            expected = Numbers(26);
        EXPECT_EQ(seen[owner], expected) << "owner " << owner;
    }
}

// The name lookups report back from threads of their own. Messages posted
// from several threads while the loop runs all arrive, each thread's in its
// order.
TEST(PostQueue, PostsFromOtherThreadsArriveInTheirOrder)
{
    constexpr unsigned Threads = 4;
    constexpr unsigned PerThread = 3000;
    std::vector<std::vector<unsigned>> seen(Threads);
    std::vector<std::unique_ptr<TNotifyWindow>> windows;
    size_t delivered = 0;
    for (unsigned t = 0; t < Threads; ++t)
        windows.push_back(std::make_unique<TNotifyWindow>([&, t](unsigned m) {
            seen[t].push_back(m);
            ++delivered;
        }));
    std::vector<std::thread> posters;
    for (unsigned t = 0; t < Threads; ++t) {
        TNotifyWindow* window = windows[t].get();
        posters.emplace_back([window] {
            for (unsigned m = 0; m < PerThread; ++m) {
                window->Post(m);
                if (m % 100 == 0)
                    std::this_thread::yield();
            }
        });
    }
    const bool all = PumpUntil([&] { return delivered == Threads * PerThread; }, 20000);
    for (std::thread& poster : posters)
        poster.join();
    ASSERT_TRUE(all) << delivered << " delivered";
    for (unsigned t = 0; t < Threads; ++t)
        EXPECT_EQ(seen[t], Numbers(PerThread)) << "thread " << t;
}

// A socket that closes and connects again at once often gets the handle it
// just gave back; the reports of the closed one that still wait in the queue
// must not be taken for the new one's. Hundreds of sockets connect to a
// listener; before their reports are dispatched, each closes and connects
// again, to a port that refuses: each must see the refusal, not the first
// connection's success.
TEST(PostQueue, SocketsThatConnectAgainAtOnceSeeOnlyTheirOwnReports)
{
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const auto bound = [](bool listening, std::string& port) {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || (listening && listen(s, SOMAXCONN) != 0)
            || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return INVALID_SOCKET;
        port = std::to_string(ntohs(address.sin_port));
        return s;
    };
    // A listener that accepts nothing (the system completes the connections
    // into its backlog), and a port that is taken but refuses.
    std::string open;
    std::string refusing;
    const SOCKET listener = bound(true, open);
    const SOCKET taken = bound(false, refusing);
    ASSERT_NE(listener, INVALID_SOCKET);
    ASSERT_NE(taken, INVALID_SOCKET);

    constexpr int Sockets = 300;
    std::vector<std::unique_ptr<TWSocket>> sockets;
    std::vector<std::vector<uint16_t>> connected(Sockets);
    int closed = 0;
    const auto connect = [&](TWSocket& s, const std::string& port) {
        s.SetAddr("127.0.0.1");
        s.SetPort(port);
        s.SetProto("tcp");
        s.Connect();
    };
    for (int i = 0; i < Sockets; ++i) {
        sockets.push_back(std::make_unique<TWSocket>());
        sockets.back()->OnSessionConnected = [&, i](TWSocket*, uint16_t error) { connected[i].push_back(error); };
        connect(*sockets.back(), open);
    }
    // Their connects complete while nothing is dispatched.
    Sleep(300);
    for (auto& s : sockets) {
        s->Close();
        s->OnSessionClosed = [&](TWSocket*, uint16_t) { ++closed; };
        connect(*s, refusing);
    }
    EXPECT_TRUE(PumpUntil([&] { return closed >= Sockets; }, 20000)) << closed << " closed";
    // Time for anything that would come twice.
    for (int i = 0; i < 10; ++i)
        WaitForEvents(20);
    for (int i = 0; i < Sockets; ++i)
        EXPECT_EQ(connected[i], std::vector<uint16_t>{WSAECONNREFUSED}) << "socket " << i;
    EXPECT_EQ(closed, Sockets);
    sockets.clear();
    closesocket(listener);
    closesocket(taken);
}

// Each component has a notify window, a timer and a socket (which has one
// more notify window for its lookups); a message-only window each would cost
// a window handle apiece, of which the process has a bounded number, and a
// round trip to the window manager at every creation. They share the
// thread's few windows.
TEST(PostQueue, ComponentsShareTheThreadsWindows)
{
    const int before = MessageOnlyWindows();
    constexpr int Components = 1000;
    std::vector<std::unique_ptr<TNotifyWindow>> windows;
    std::vector<std::unique_ptr<TTimer>> timers;
    std::vector<std::unique_ptr<TWSocket>> sockets;
    int calls = 0;
    for (int i = 0; i < Components; ++i) {
        windows.push_back(std::make_unique<TNotifyWindow>([&](unsigned) { ++calls; }));
        windows.back()->Post(1);
        timers.push_back(std::make_unique<TTimer>([&] { ++calls; }));
        timers.back()->Start(10);
        sockets.push_back(std::make_unique<TWSocket>());
    }
    EXPECT_LE(MessageOnlyWindows() - before, 3);
    EXPECT_TRUE(PumpUntil([&] { return calls == 2 * Components; }));
}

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

// The timers of a thread wait in one list of ours behind one system timer:
// many of them, some stopped, one destroyed by another's handler, one started
// again by its own handler; each fires as often as it was left armed.
TEST(Timer, ManyTimersFireOnceEachWhateverTheirHandlersDo)
{
    constexpr int Timers = 2000;
    constexpr int RestartsItself = 0;
    constexpr int DestroysTheVictim = 1;
    constexpr int Victim = 2;
    std::vector<int> fired(Timers);
    std::vector<std::unique_ptr<TTimer>> timers(Timers);
    for (int i = 0; i < Timers; ++i) {
        timers[i] = std::make_unique<TTimer>([&, i] {
            ++fired[i];
            if (i == RestartsItself && fired[i] < 3)
                timers[i]->Start(0);
            if (i == DestroysTheVictim)
                timers[Victim].reset();
        });
    }
    for (int i = 0; i < Timers; ++i)
        timers[i]->Start(i == Victim ? 80 : i % 60);
    for (int i = 7; i < Timers; i += 7)
        timers[i]->Stop();
    std::vector<int> expected(Timers, 1);
    for (int i = 7; i < Timers; i += 7)
        expected[i] = 0;
    expected[RestartsItself] = 3;
    expected[Victim] = 0;
    EXPECT_TRUE(PumpUntil([&] { return fired == expected; }));
    for (int i = 0; i < 10; ++i)
        WaitForEvents(20);
    EXPECT_EQ(fired, expected);
}

TEST(WaitForEvents, ReturnsByItsLimitWhenNothingComes)
{
    // The loop's first pass makes the thread's first window, which wine can
    // take seconds to make on a busy machine (seen: 2.5 s, run alone): that
    // is not the wait's limit.
    Application::ProcessMessages();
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

