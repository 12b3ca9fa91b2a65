// TWSocket::ConnectToAny against servers the tests start on loopback: the
// order in which a host's addresses are tried, the first that accepts
// winning when the other refuses (both ways round, from a lookup through the
// list seam), a pending attempt overtaken after the attempt delay and closed
// after the win, a failure handing on at once, every address failing, and a
// close while attempts are pending. A connect that never completes is made by
// a back end of the test's own (the factory seam of SocketBackEnd.h) that
// opens nothing for that address, so nothing leaves loopback. Built for every
// system: the race runs on each system's back end.
#include "ConnectRace.h"
#include "NameLookup.h"
#include "SocketAddress.h"
#include "SocketBackEnd.h"
#include "support/SocketTestHelpers.h"
#include "support/TLoopbackServer.h"
#include "TWSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// ---- A back end of the test's own -------------------------------------------------

// What the test back ends saw, shared by all of them.
struct TBackEndLog {
    // Addresses whose connect never completes: nothing is opened for them.
    std::vector<std::string> Hung;
    // Addresses that fail at once with this error, without a socket.
    std::map<std::string, int> FailAtOnce;

    struct TOpen {
        std::string Address;
        TClock::time_point At;
    };
    std::vector<TOpen> Opens;
    int HungOpen = 0;  // hung attempts still held by somebody
    int HungUsed = 0;  // calls other than Open, Close and Post on a hung attempt

    TList Addresses() const
    {
        TList list;
        for (const TOpen& open : Opens)
            list.push_back(open.Address);
        return list;
    }
};

// The system's back end, except for the addresses the log names: those open
// nothing and either never report or fail at once (reported from the loop,
// through the system's back end's Post, as a real failure known at once is).
class TTestBackEnd final : public TSocketBackEnd, TSocketBackEnd::TEvents {
public:
    TTestBackEnd(TSocketBackEnd::TEvents& events, std::shared_ptr<TBackEndLog> log)
        : TSocketBackEnd(events), Log(std::move(log)), System(CreateSystem(*this))
    {
    }
    ~TTestBackEnd() override { Close(); }

    TOpened Open(const TIpAddress& address, uint16_t port) override
    {
        Close();
        const std::string text = IpAddressText(address);
        Log->Opens.push_back({text, TClock::now()});
        if (std::find(Log->Hung.begin(), Log->Hung.end(), text) != Log->Hung.end()) {
            Hung = true;
            ++Log->HungOpen;
            return {};
        }
        if (const auto failing = Log->FailAtOnce.find(text); failing != Log->FailAtOnce.end())
            return {0, "", failing->second};
        return System->Open(address, port);
    }
    void Close() override
    {
        if (Hung) {
            Hung = false;
            --Log->HungOpen;
        }
        System->Close();
    }
    int Receive(char* buffer, size_t size, int& error) override
    {
        NoteUse();
        return System->Receive(buffer, size, error);
    }
    int Send(const char* data, size_t size, int& error) override
    {
        NoteUse();
        return System->Send(data, size, error);
    }
    void WatchReading(bool on) override
    {
        NoteUse();
        System->WatchReading(on);
    }
    void WantWriting() override
    {
        NoteUse();
        System->WantWriting();
    }
    void StopWriting() override { System->StopWriting(); }
    void WatchClose(bool on) override { System->WatchClose(on); }
    void Post(unsigned connection, int what) override { System->Post(connection, what); }

private:
    // The system's reports, handed to whoever receives ours now.
    void ConnectDone(int error) override { Events->ConnectDone(error); }
    void Readable() override { Events->Readable(); }
    void Writable() override { Events->Writable(); }
    void PeerClosed(int error) override { Events->PeerClosed(error); }
    void Posted(unsigned connection, int what) override { Events->Posted(connection, what); }

    void NoteUse()
    {
        if (Hung)
            ++Log->HungUsed;
    }

    std::shared_ptr<TBackEndLog> Log;
    std::unique_ptr<TSocketBackEnd> System;
    bool Hung = false;
};

class ConnectToAny : public ::testing::Test {
protected:
    void SetUp() override
    {
        TSocketBackEnd::SetFactory([log = Log](TSocketBackEnd::TEvents& events) {
            return std::make_unique<TTestBackEnd>(events, log);
        });
    }
    void TearDown() override
    {
        TSocketBackEnd::SetFactory(nullptr);
        TWSocket::SetResolver(nullptr);
    }

    std::shared_ptr<TBackEndLog> Log = std::make_shared<TBackEndLog>();
};

std::string Reply(TPeerSocket peer)
{
    char buffer[64];
    const int n = ReceiveSome(peer, buffer, sizeof buffer);
    if (n > 0)
        WriteAll(peer, "got " + std::string(buffer, static_cast<size_t>(n)));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Runs until the socket has reported its connect (one way or the other).
bool RunUntilConnected(TEvents& events, int limitMs = 5000)
{
    return RunUntil([&] { return events.Count("connected") > 0; }, limitMs);
}

// ---- The order of the attempts -----------------------------------------------------

TEST(ConnectRaceOrder, AlternatesTheFamiliesFromTheFirstAddresssOne)
{
    const struct {
        TList Listed;
        TList Order;
    } cases[] = {
        {{}, {}},
        {{"::1"}, {"::1"}},
        {{"::1", "::2", "127.0.0.1", "127.0.0.2"}, {"::1", "127.0.0.1", "::2", "127.0.0.2"}},
        {{"127.0.0.1", "127.0.0.2", "::1"}, {"127.0.0.1", "::1", "127.0.0.2"}},
        {{"127.0.0.1", "::1", "::2", "::3"}, {"127.0.0.1", "::1", "::2", "::3"}},
        {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {{"::1", "10.0.0.1", "::2", "10.0.0.2", "10.0.0.3"}, {"::1", "10.0.0.1", "::2", "10.0.0.2", "10.0.0.3"}},
    };
    for (const auto& c : cases) {
        std::vector<TIpAddress> listed;
        for (const std::string& text : c.Listed) {
            TIpAddress ip;
            ASSERT_TRUE(ParseIpAddress(text, ip)) << text;
            listed.push_back(ip);
        }
        TList order;
        for (const TIpAddress& ip : TConnectRace::TryOrder(listed))
            order.push_back(IpAddressText(ip));
        EXPECT_EQ(order, c.Order) << ::testing::PrintToString(c.Listed);
    }
}

// ---- One address accepts, the other refuses --------------------------------------

// A name of both loopback addresses, from the list seam, with a server on one
// of them only: the one that listens wins wherever it stands in the list, and
// the connection is the server's.
TEST_F(ConnectToAny, TheAddressThatListensWinsWhereverItStands)
{
    const struct {
        TList Listed;
        const char* Listening;
    } cases[] = {
        {{"::1", "127.0.0.1"}, "127.0.0.1"},
        {{"127.0.0.1", "::1"}, "127.0.0.1"},
        {{"::1", "127.0.0.1"}, "::1"},
        {{"127.0.0.1", "::1"}, "::1"},
    };
    const bool haveIpv6 = HaveIpv6Loopback();
    int skipped = 0;
    for (const auto& c : cases) {
        const std::string row = ::testing::PrintToString(c.Listed) + " listening on " + c.Listening;
        if (c.Listening == std::string("::1") && !haveIpv6) {
            ++skipped;
            continue;
        }
        TWSocket::SetListResolver([listed = c.Listed](const std::string& host, std::vector<std::string>& addresses) {
            if (host != "both.test")
                return 11001;
            addresses = listed;
            return 0;
        });
        std::string received;
        auto server = std::make_unique<TLoopbackServer>(c.Listening, [&](TPeerSocket peer) {
            received = Reply(peer);
            ReadToEnd(peer); // until the client closes
        });
        ASSERT_TRUE(server->Listening()) << row;
        Log->Opens.clear();

        TWSocket s;
        TEvents events;
        events.Attach(s);
        std::string answer;
        s.OnDnsLookupDone = [&](TWSocket* sender, uint16_t e) {
            events.Add("dns", e);
            EXPECT_EQ(sender->DnsResults(), c.Listed) << row;
            sender->SetPort(server->Port());
            sender->ConnectToAny(sender->DnsResults());
        };
        s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
            events.Add("connected", e);
            if (e == 0)
                sender->Send("hello", 5);
        };
        s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
            char buffer[64];
            const int n = sender->Receive(buffer, sizeof buffer);
            if (n > 0)
                answer.append(buffer, static_cast<size_t>(n));
        };
        s.DnsLookup("both.test");
        ASSERT_TRUE(RunUntilConnected(events)) << row;
        EXPECT_TRUE(RunUntil([&] { return answer == "got hello"; })) << row;

        EXPECT_EQ(events.List, (TList{"dns:0", "connected:0", "sent:0"})) << row;
        EXPECT_EQ(s.Addr(), c.Listening) << row;
        EXPECT_EQ(s.AddressesTried(), 0) << row;
        // The one that listens is tried second at most.
        EXPECT_EQ(Log->Addresses().back(), c.Listening) << row;
        s.Close();
        server.reset(); // its script has ended: what it read can be looked at
        EXPECT_EQ(received, "hello") << row;
    }
    if (skipped > 0)
        GTEST_SKIP() << "no IPv6 loopback here: " << skipped << " rows with a server on ::1 skipped";
}

// A refusal hands on to the next address at once, not after the attempt delay.
TEST_F(ConnectToAny, AFailureStartsTheNextAttemptAtOnce)
{
    TLoopbackServer server("127.0.0.1", [](TPeerSocket peer) { ReadToEnd(peer); });
    ASSERT_TRUE(server.Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    s.SetAttemptDelay(10000);
    s.SetPort(server.Port());
    // Nothing listens on ::1 at that port: refused, or unreachable where
    // there is no IPv6, either way a failure that comes at once.
    s.ConnectToAny({"::1", "127.0.0.1"});
    ASSERT_TRUE(RunUntilConnected(events, 5000));
    EXPECT_EQ(events.List, TList{"connected:0"});
    EXPECT_EQ(s.Addr(), "127.0.0.1");
    EXPECT_EQ(Log->Addresses(), (TList{"::1", "127.0.0.1"}));
    s.Close();
}

// ---- A connect that never completes ------------------------------------------------

// The first address hangs: the second starts beside it once the attempt delay
// has passed, wins, and the hung attempt is closed. With TLS the session
// would run on the winner only: the hung back end is never read or written.
TEST_F(ConnectToAny, APendingAttemptIsOvertakenAfterTheDelayAndClosedAfterTheWin)
{
    constexpr int Delay = 400;
    TLoopbackServer server("127.0.0.1", [](TPeerSocket peer) { ReadToEnd(peer); });
    ASSERT_TRUE(server.Listening());
    Log->Hung = {"::1"};
    TWSocket s;
    TEvents events;
    events.Attach(s);
    EXPECT_EQ(s.AttemptDelay(), 250);
    s.SetAttemptDelay(Delay);
    EXPECT_EQ(s.AttemptDelay(), Delay);
    s.SetPort(server.Port());
    int hungAtWin = -1;
    s.OnSessionConnected = [&](TWSocket*, uint16_t e) {
        events.Add("connected", e);
        hungAtWin = Log->HungOpen;
    };
    s.ConnectToAny({"::1", "127.0.0.1"});
    EXPECT_EQ(Log->Addresses(), TList{"::1"}); // the second waits for the delay
    ASSERT_TRUE(RunUntilConnected(events));

    EXPECT_EQ(events.List, TList{"connected:0"});
    EXPECT_EQ(s.Addr(), "127.0.0.1");
    ASSERT_EQ(Log->Addresses(), (TList{"::1", "127.0.0.1"}));
    // A coarse timer may fire a little early; the point is that the second
    // attempt waited for the delay rather than starting with the first.
    EXPECT_GE(Log->Opens[1].At - Log->Opens[0].At, std::chrono::milliseconds(Delay * 9 / 10));
    EXPECT_EQ(hungAtWin, 0);
    EXPECT_EQ(Log->HungUsed, 0);
    RunFor(50);
    EXPECT_EQ(events.List, TList{"connected:0"});
    s.Close();
}

// Closing, or destroying, the socket while attempts are pending closes them
// all, and no later attempt starts: the delay's timer goes with them.
TEST_F(ConnectToAny, CloseWhileAttemptsArePendingEndsThemAll)
{
    // Loopback addresses all three, should the seam ever fail to hold them.
    const TList listed = {"::1", "127.0.0.1", "::ffff:127.0.0.1"};
    for (const bool destroy : {false, true}) {
        Log->Opens.clear();
        Log->Hung = listed;
        auto s = std::make_unique<TWSocket>();
        TEvents events;
        events.Attach(*s);
        s->SetAttemptDelay(30);
        s->SetPort(UnusedPort()); // never reached: nothing is opened for these addresses
        s->ConnectToAny(listed);
        ASSERT_TRUE(RunUntil([&] { return Log->Opens.size() == 2; })) << destroy;
        if (destroy)
            s.reset();
        else
            s->Close();
        EXPECT_EQ(Log->HungOpen, 0) << destroy;
        RunFor(150);
        EXPECT_EQ(Log->Addresses(), (TList{"::1", "127.0.0.1"})) << destroy;
        EXPECT_EQ(events.List, destroy ? TList{} : TList{"closed:0"}) << destroy;
    }
}

// ---- Every address fails -------------------------------------------------------------

// One OnSessionConnected with the error of the last attempt to fail, then the
// close as after a refused connect; AddressesTried counts them all.
TEST_F(ConnectToAny, WhenEveryAddressFailsTheLastErrorIsReported)
{
    const std::string refusedPort = UnusedPort();
    const struct {
        TList Listed;
        std::map<std::string, int> FailAtOnce;
        int Error;
        int Tried;
    } cases[] = {
        {{"127.0.0.1"}, {}, WsaError::ConnectionRefused, 1},
        {{"::1", "127.0.0.1"}, {{"::1", WsaError::HostUnreachable}}, WsaError::ConnectionRefused, 2},
        {{"127.0.0.1", "::1"}, {{"::1", WsaError::HostUnreachable}}, WsaError::HostUnreachable, 2},
        // Tried as ::1, 127.0.0.1, ::ffff:127.0.0.1: the families take turns.
        {{"::1", "::ffff:127.0.0.1", "127.0.0.1"},
         {{"::1", WsaError::HostUnreachable}, {"::ffff:127.0.0.1", WsaError::TimedOut}},
         WsaError::TimedOut,
         3},
    };
    for (const auto& c : cases) {
        const std::string row = ::testing::PrintToString(c.Listed);
        Log->FailAtOnce = c.FailAtOnce;
        TWSocket s;
        TEvents events;
        events.Attach(s);
        s.SetAttemptDelay(10000);
        s.SetPort(refusedPort);
        int triedAtEvent = -1;
        s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
            events.Add("connected", e);
            triedAtEvent = sender->AddressesTried();
        };
        s.ConnectToAny(c.Listed);
        EXPECT_TRUE(events.List.empty()) << row; // never inside the call
        EXPECT_EQ(s.AddressesTried(), 0) << row;
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; })) << row;
        RunFor(30);
        EXPECT_EQ(events.List, (TList{"connected:" + std::to_string(c.Error), "closed:0"})) << row;
        EXPECT_EQ(s.LastError(), c.Error) << row;
        EXPECT_EQ(triedAtEvent, c.Tried) << row;
        EXPECT_EQ(s.AddressesTried(), c.Tried) << row;
    }
}

// Wrong settings raise in the call, before anything is opened.
TEST_F(ConnectToAny, WrongSettingsRaiseInTheCall)
{
    const struct {
        TList Listed;
        const char* Port;
        bool Tls;
        const char* Message;
    } cases[] = {
        {{}, "80", false, "ConnectToAny: no address given"},
        {{"127.0.0.1", "localhost"}, "80", false, "ConnectToAny: 'localhost' is no numeric address"},
        {{"127.0.0.1"}, "", false, "ConnectToAny: no Port given"},
        {{"127.0.0.1"}, "99999", false, "ConnectToAny: can't resolve port '99999'"},
        {{"127.0.0.1"}, "80", true, "ConnectToAny: no TlsHostName given"},
    };
    for (const auto& c : cases) {
        TWSocket s;
        TEvents events;
        events.Attach(s);
        s.SetPort(c.Port);
        s.SetTls(c.Tls);
        ExpectRaises([&] { s.ConnectToAny(c.Listed); }, c.Message);
        RunFor(20);
        EXPECT_TRUE(events.List.empty()) << c.Message;
        EXPECT_TRUE(Log->Opens.empty()) << c.Message;
    }
}

} // namespace
