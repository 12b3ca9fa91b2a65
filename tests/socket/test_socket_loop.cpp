// The POSIX socket back end on the thread's one epoll set: a report meant for
// a socket closed in the same pass never reaches the socket that took its
// descriptor, and readiness keeps being reported after many sockets have come
// and gone. The server side is plain blocking sockets of the test's own on
// 127.0.0.1.
#include "SocketBackEnd.h"
#include "support/SocketTestHelpers.h"
#include "TWSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A listening socket on 127.0.0.1 and a free port; connections wait in its
// backlog until the test accepts them.
class TListener {
public:
    TListener()
    {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(Fd, 512) != 0 ||
            ::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        PortNumber = ntohs(address.sin_port);
    }
    ~TListener() { ::close(Fd); }
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    uint16_t Port() const { return PortNumber; }

    // The next connection of the backlog, waiting at most a few seconds; -1
    // when none came.
    int Accept()
    {
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return -1;
        return ::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int Fd = -1;
    uint16_t PortNumber = 0;
};

TIpAddress Loopback()
{
    TIpAddress ip;
    EXPECT_TRUE(ParseIpAddress("127.0.0.1", ip));
    return ip;
}

// Records a back end's reports; a hook may act inside any of them.
struct TRecorder final : TSocketBackEnd::TEvents {
    std::vector<std::string> Log;
    std::function<void(const std::string&)> Hook;

    void Add(const std::string& what)
    {
        Log.push_back(what);
        const auto hook = Hook; // it may replace itself
        if (hook)
            hook(what);
    }
    void ConnectDone(int error) override { Add("connected:" + std::to_string(error)); }
    void Readable() override { Add("readable"); }
    void Writable() override { Add("writable"); }
    void PeerClosed(int error) override { Add("peer closed:" + std::to_string(error)); }
    void Posted(unsigned, int what) override { Add("posted:" + std::to_string(what)); }
};

bool Connected(const TRecorder& r)
{
    return std::find(r.Log.begin(), r.Log.end(), "connected:0") != r.Log.end();
}

} // namespace

// Two sockets become readable before the loop runs, so one pass takes both
// reports from the set. The first report closes the second socket and opens
// another one, which takes the freed descriptor number (the lowest free one);
// the second socket's report, already taken from the set, must be dropped
// rather than reach the new socket, which has nothing to read. Both ways of
// opening: the same back end again, and another one.
TEST(SocketLoop, AReportForAClosedSocketNeverReachesTheOneThatTookItsDescriptor)
{
    for (const bool sameBackEnd : {true, false}) {
        SCOPED_TRACE(sameBackEnd ? "the same back end opens again" : "another back end opens");
        TListener first;
        TListener quiet; // accepts nothing and sends nothing
        TRecorder x, a, b;
        std::unique_ptr<TSocketBackEnd> sx = TSocketBackEnd::Create(x);
        std::unique_ptr<TSocketBackEnd> sa = TSocketBackEnd::Create(a);
        std::unique_ptr<TSocketBackEnd> sb = TSocketBackEnd::Create(b);
        TRecorder& reopened = sameBackEnd ? a : b;
        TSocketBackEnd* reopenedSocket = sameBackEnd ? sa.get() : sb.get();

        ASSERT_EQ(sx->Open(Loopback(), first.Port()).Error, 0);
        ASSERT_TRUE(RunUntil([&] { return Connected(x); }));
        const int px = first.Accept();
        ASSERT_EQ(sa->Open(Loopback(), first.Port()).Error, 0);
        ASSERT_TRUE(RunUntil([&] { return Connected(a); }));
        const int pa = first.Accept();
        ASSERT_GE(px, 0);
        ASSERT_GE(pa, 0);
        sx->WatchReading(true);
        sa->WatchReading(true);
        a.Log.clear();

        x.Hook = [&](const std::string& what) {
            if (what != "readable")
                return;
            x.Hook = nullptr;
            sx->WatchReading(false);
            sa->Close();
            reopened.Log.clear();
            reopened.Hook = [&](const std::string& event) {
                if (event == "connected:0")
                    reopenedSocket->WatchReading(true);
            };
            ASSERT_EQ(reopenedSocket->Open(Loopback(), quiet.Port()).Error, 0);
        };
        ASSERT_EQ(::write(px, "x", 1), 1);
        ASSERT_EQ(::write(pa, "a", 1), 1);

        ASSERT_TRUE(RunUntil([&] { return Connected(reopened); }));
        RunFor(100);
        EXPECT_EQ(reopened.Log, (std::vector<std::string>{"connected:0"}));
        if (!sameBackEnd) {
            EXPECT_EQ(a.Log, std::vector<std::string>{}) << "the closed socket";
        }
        ::close(px);
        ::close(pa);
    }
}

// Hundreds of sockets open and close in rounds, some closed from inside the
// report of another while reports wait for them; a socket opened after all of
// them still hears of its connect, its data, and its peer's close, once each.
TEST(SocketLoop, ReadinessIsStillReportedAfterManySocketsCameAndWent)
{
    TListener server;
    const std::string port = std::to_string(server.Port());
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        constexpr int Count = 60;
        std::vector<std::unique_ptr<TWSocket>> sockets;
        int connected = 0;
        for (int i = 0; i < Count; ++i) {
            auto s = std::make_unique<TWSocket>();
            s->OnSessionConnected = [&](TWSocket*, uint16_t error) { connected += error == 0; };
            Open(*s, "127.0.0.1", port);
            sockets.push_back(std::move(s));
        }
        ASSERT_TRUE(RunUntil([&] { return connected == Count; }));
        std::vector<int> peers;
        for (int i = 0; i < Count; ++i)
            peers.push_back(server.Accept());
        // Every socket has a byte waiting; the first one to hear of it closes
        // every other one, half of them by destroying them.
        int heard = 0;
        for (auto& s : sockets)
            s->OnDataAvailable = [&](TWSocket* self, uint16_t) {
                ++heard;
                char c;
                self->Receive(&c, 1);
                for (size_t i = 0; i < sockets.size(); ++i) {
                    if (!sockets[i] || sockets[i].get() == self)
                        continue;
                    if (i % 2)
                        sockets[i].reset();
                    else
                        sockets[i]->Close();
                }
            };
        for (const int p : peers)
            ASSERT_EQ(::write(p, "d", 1), 1);
        ASSERT_TRUE(RunUntil([&] { return heard > 0; }));
        RunFor(20);
        EXPECT_EQ(heard, 1) << "a socket closed inside the pass still heard of its data";
        sockets.clear();
        for (const int p : peers)
            ::close(p);
    }

    TWSocket last;
    TEvents events;
    events.Attach(last);
    std::string received;
    last.OnDataAvailable = [&](TWSocket* s, uint16_t) {
        char buffer[64];
        const int n = s->Receive(buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
    };
    Open(last, "127.0.0.1", port);
    ASSERT_TRUE(RunUntil([&] { return events.Count("connected") == 1; }));
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(peer, "hello", 5), 5);
    ASSERT_TRUE(RunUntil([&] { return received == "hello"; }));
    ::close(peer);
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") == 1; }));
    RunFor(20);
    EXPECT_EQ(events.List, (std::vector<std::string>{"connected:0", "closed:0"}));
    EXPECT_EQ(received, "hello");
}
