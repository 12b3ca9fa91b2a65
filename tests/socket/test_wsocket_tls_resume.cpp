// TWSocket's TLS sessions kept for the process and resumed: a later
// connection to the same host name and port takes up a session of an earlier
// one (TLS 1.3 tickets, TLS 1.2 tickets and session IDs), while another name,
// changed trust settings, a failed connection or a server that will not
// resume get a full handshake with every check. Each case runs a series of
// connections against one server on loopback, which tells whether the
// client's hello offered a session and whether the handshake resumed one.
#include "Application.h"
#include "TWSocket.h"
#include "support/SocketTestHelpers.h"
#include "support/TTempDir.h"
#include "support/TlsTestKit.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct TPki {
    TTempDir Dir{"tls-resume"};
    TTestCert Ca{TCertSpec::Authority("Tavelk Test CA")};
    TTestCert OtherCa{TCertSpec::Authority("Somebody Else's CA")};
    TTestCert Server{TCertSpec::Localhost(), &Ca}; // localhost, 127.0.0.1 and ::1
    std::string CaFile = Dir.File("ca.pem");
    std::string OtherCaFile = Dir.File("other-ca.pem");

    TPki()
    {
        Ca.WriteCert(CaFile);
        OtherCa.WriteCert(OtherCaFile);
    }
};

const TPki& Pki()
{
    static const TPki pki;
    return pki;
}

class WSocketTlsResume : public ::testing::Test {
protected:
    void SetUp() override { ForgetSessions(); }
    void TearDown() override
    {
        // Also the end of the sessions this test kept.
        TWSocket::ClearTrustedCaFiles();
        Application::SetExceptionHandler(nullptr);
    }
    // Trust settings changed: nothing kept from a case before (whose server
    // may even have had the same port) is offered.
    static void ForgetSessions()
    {
        TWSocket::ClearTrustedCaFiles();
        TWSocket::AddTrustedCaFile(Pki().CaFile);
    }
};

const int Versions[] = {TLS1_3_VERSION, TLS1_2_VERSION};

std::string VersionName(int version)
{
    return version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2";
}

// Every turn of a series: a greeting, our close_notify, and the client's end.
void Greet(TTlsServerSide& tls, int turn)
{
    tls.WriteAll("hello " + std::to_string(turn));
    tls.Shutdown();
    tls.EndedByCloseNotify();
}

struct TClientSaw {
    TList Events;
    bool ResumedWhileConnecting = false; // TlsResumed right after Connect
    bool Resumed = false;                // in OnSessionConnected
    bool ResumedAfterClose = false;
    std::string Protocol;
    std::string Received;
};

// How a connection is opened: TLS from the start with Connect, or with
// ConnectToAny (the HTTP client's way), or plain and TLS started on the open
// connection (StartTls, as in a tunnel).
enum class TOpen { Connect, ConnectToAny, StartTls };

// One connection with TLS to the server's port, checked as hostName, until
// it closes.
TClientSaw ConnectOnce(const std::string& port, const std::string& hostName, TOpen open = TOpen::Connect)
{
    const bool startTls = open == TOpen::StartTls;
    TClientSaw saw;
    TWSocket s;
    TEvents events;
    events.Attach(s);
    s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
        events.Add("connected", e);
        if (startTls && e == 0 && sender->TlsProtocol().empty()) {
            saw.ResumedWhileConnecting = sender->TlsResumed(); // plain so far
            sender->StartTls();
            return;
        }
        saw.Resumed = sender->TlsResumed();
        saw.Protocol = sender->TlsProtocol();
    };
    s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
        char buffer[4096];
        const int n = sender->Receive(buffer, sizeof buffer);
        if (n > 0)
            saw.Received.append(buffer, static_cast<size_t>(n));
    };
    s.SetTls(!startTls);
    s.SetTlsHostName(hostName);
    if (open == TOpen::ConnectToAny) {
        s.SetPort(port);
        s.SetProto("tcp");
        s.ConnectToAny({"127.0.0.1"});
    } else {
        Open(s, "127.0.0.1", port);
    }
    if (!startTls)
        saw.ResumedWhileConnecting = s.TlsResumed();
    EXPECT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }, 10000)) << hostName;
    RunFor(10);
    saw.ResumedAfterClose = s.TlsResumed();
    saw.Events = events.List;
    if (startTls && !saw.Events.empty() && saw.Events.front() == "connected:0")
        saw.Events.erase(saw.Events.begin()); // the plain connection's
    return saw;
}

// What one turn of a series must show.
struct TTurn {
    std::string HostName;
    int Error;    // 0: the connection works
    bool Offered; // the client's hello offered a kept session
    bool Resumed;
};

void ExpectTurn(const TTurn& want, const TClientSaw& client, const TTlsSeriesServer::TServed& served, int turn,
                int version, const std::string& where)
{
    const std::string at = where + ", turn " + std::to_string(turn) + " as " + want.HostName;
    EXPECT_FALSE(client.ResumedWhileConnecting) << at;
    EXPECT_FALSE(client.ResumedAfterClose) << at;
    EXPECT_EQ(served.Offered, want.Offered) << at;
    if (want.Error != 0) {
        EXPECT_EQ(client.Events, (TList{"connected:" + std::to_string(want.Error), "closed:0"})) << at;
        EXPECT_FALSE(served.Accepted) << at;
        EXPECT_EQ(client.Received, "") << at;
        return;
    }
    EXPECT_EQ(client.Events, (TList{"connected:0", "closed:0"})) << at << ": " << served.Failure;
    EXPECT_TRUE(served.Accepted) << at << ": " << served.Failure;
    EXPECT_EQ(served.Resumed, want.Resumed) << at;
    EXPECT_EQ(client.Resumed, want.Resumed) << at;
    EXPECT_EQ(served.Version, VersionName(version)) << at;
    EXPECT_EQ(client.Protocol, VersionName(version)) << at;
    EXPECT_EQ(client.Received, "hello " + std::to_string(turn)) << at;
}

// Runs the turns one after another against one server; before[i], when set,
// runs before turn i.
void RunSeries(const std::vector<TTurn>& turns, int version, const TTlsSeriesServer::TContextOf& contextOf,
               const std::string& where, const std::vector<std::function<void()>>& before = {})
{
    TTlsSeriesServer server(static_cast<int>(turns.size()), contextOf, Greet);
    std::vector<TClientSaw> clients;
    for (size_t i = 0; i < turns.size(); ++i) {
        if (i < before.size() && before[i])
            before[i]();
        clients.push_back(ConnectOnce(server.Port(), turns[i].HostName));
    }
    const std::vector<TTlsSeriesServer::TServed> served = server.Served(turns.size());
    ASSERT_EQ(served.size(), turns.size()) << where;
    for (size_t i = 0; i < turns.size(); ++i)
        ExpectTurn(turns[i], clients[i], served[i], static_cast<int>(i), version, where);
}

// ---- Resumed ---------------------------------------------------------------------

TEST_F(WSocketTlsResume, LaterConnectionsToTheSameHostAndPortResume)
{
    const struct {
        const char* Case;
        int Version;
        bool Tickets;
        bool SessionCache;
    } cases[] = {
        {"TLS 1.3 tickets", TLS1_3_VERSION, true, true},
        {"TLS 1.3 tickets naming the server's cache", TLS1_3_VERSION, false, true},
        {"TLS 1.2 tickets", TLS1_2_VERSION, true, false},
        {"TLS 1.2 session IDs", TLS1_2_VERSION, false, true},
    };
    for (const auto& c : cases) {
        ForgetSessions();
        const TTlsServerContext context(Pki().Server, {c.Version, c.Version, c.Tickets, c.SessionCache});
        // The third turn shows that a resumed connection brings sessions
        // for the next one too (a TLS 1.3 ticket serves once).
        RunSeries({{"localhost", 0, false, false}, {"localhost", 0, true, true}, {"localhost", 0, true, true},
                   {"localhost", 0, true, true}},
                  c.Version, [&](int) { return &context; }, c.Case);
    }
}

// Every way of opening a connection keeps its sessions and offers them by
// the same host and port: in a tunnel TLS starts on the open connection, and
// ConnectToAny races addresses before TLS starts on the winner.
TEST_F(WSocketTlsResume, EveryWayOfOpeningResumes)
{
    const struct {
        const char* Case;
        TOpen Open;
    } ways[] = {
        {"StartTls", TOpen::StartTls},
        {"ConnectToAny", TOpen::ConnectToAny},
    };
    for (const int version : Versions) {
        for (const auto& way : ways) {
            ForgetSessions();
            const TTlsServerContext context(Pki().Server, version, version);
            TTlsSeriesServer server(4, [&](int) { return &context; }, Greet);
            // Each way after itself, after Connect, and before Connect.
            const TClientSaw clients[] = {ConnectOnce(server.Port(), "localhost", way.Open),
                                          ConnectOnce(server.Port(), "localhost", way.Open),
                                          ConnectOnce(server.Port(), "localhost", TOpen::Connect),
                                          ConnectOnce(server.Port(), "localhost", way.Open)};
            const std::vector<TTlsSeriesServer::TServed> served = server.Served(4);
            ASSERT_EQ(served.size(), 4u);
            for (int i = 0; i < 4; ++i)
                ExpectTurn({"localhost", 0, i > 0, i > 0}, clients[i], served[static_cast<size_t>(i)], i, version,
                           VersionName(version) + ", " + (i == 2 ? "Connect" : way.Case));
        }
    }
}

// ---- Not resumed -------------------------------------------------------------------

// A session is offered only for the name it was checked for, exactly as
// given: any other, even one the same certificate names, gets a full
// handshake and its own check, and a name the certificate does not carry
// still fails although a session for another name is kept.
TEST_F(WSocketTlsResume, SessionsAreOfferedOnlyForTheNameTheyWereCheckedFor)
{
    for (const int version : Versions) {
        ForgetSessions();
        const TTlsServerContext context(Pki().Server, version, version);
        RunSeries({{"localhost", 0, false, false},
                   {"127.0.0.1", 0, false, false},
                   {"www.localhost", TlsErrCertWrongHost, false, false},
                   {"LOCALHOST", 0, false, false},
                   {"localhost", 0, true, true},
                   {"127.0.0.1", 0, true, true}},
                  version, [&](int) { return &context; }, VersionName(version));
    }
}

// Sessions made under other trust settings are never offered: the same
// authority added again, another one added, all cleared. Once cleared, the
// certificate must fail although a session made under the authority exists.
TEST_F(WSocketTlsResume, ChangedTrustSettingsEndTheSessionsKept)
{
    const TPki& pki = Pki();
    const struct {
        const char* Case;
        std::function<void()> Change;
        int Error; // of the first connection after the change
    } cases[] = {
        {"the same authority added again", [&] { TWSocket::AddTrustedCaFile(pki.CaFile); }, 0},
        {"another authority added", [&] { TWSocket::AddTrustedCaFile(pki.OtherCaFile); }, 0},
        {"cleared and added again",
         [&] {
             TWSocket::ClearTrustedCaFiles();
             TWSocket::AddTrustedCaFile(pki.CaFile);
         },
         0},
        {"cleared", [] { TWSocket::ClearTrustedCaFiles(); }, TlsErrCertUnknownIssuer},
    };
    for (const int version : Versions) {
        for (const auto& c : cases) {
            ForgetSessions();
            const TTlsServerContext context(pki.Server, version, version);
            // After a failure the authority comes back: that is a change too.
            const bool failed = c.Error != 0;
            RunSeries({{"localhost", 0, false, false},
                       {"localhost", c.Error, false, false},
                       {"localhost", 0, !failed, !failed}},
                      version, [&](int) { return &context; }, VersionName(version) + ", " + c.Case,
                      {nullptr, c.Change, [&] {
                           if (failed)
                               TWSocket::AddTrustedCaFile(pki.CaFile);
                       }});
        }
    }
}

// A server that issues nothing, or forgets what it issued: every connection
// is a full one, and works.
TEST_F(WSocketTlsResume, ServersThatDoNotResumeGetFullHandshakes)
{
    for (const int version : Versions) {
        ForgetSessions();
        const TTlsServerContext silent(Pki().Server, {version, version, false, false});
        RunSeries({{"localhost", 0, false, false}, {"localhost", 0, false, false}, {"localhost", 0, false, false}},
                  version, [&](int) { return &silent; }, VersionName(version) + ", issues nothing");

        // A context of its own for every turn: keys and cache start anew.
        std::vector<std::unique_ptr<TTlsServerContext>> forgetful;
        for (int i = 0; i < 3; ++i)
            forgetful.push_back(std::make_unique<TTlsServerContext>(Pki().Server, version, version));
        RunSeries({{"localhost", 0, false, false}, {"localhost", 0, true, false}, {"localhost", 0, true, false}},
                  version, [&](int turn) { return forgetful[static_cast<size_t>(turn)].get(); },
                  VersionName(version) + ", forgets");
    }
}

// A connection that fails in its handshake takes the session it offered out
// of use. TLS 1.2 keeps one session per server, which is then gone; a TLS
// 1.3 server issued two tickets, and the one not offered still serves.
TEST_F(WSocketTlsResume, ASessionOfAFailedConnectionIsNotOfferedAgain)
{
    for (const int version : Versions) {
        ForgetSessions();
        const TTlsServerContext context(Pki().Server, version, version);
        const bool another = version == TLS1_3_VERSION;
        TTlsSeriesServer server(3, [&](int turn) { return turn == 1 ? nullptr : &context; }, Greet);
        const TClientSaw first = ConnectOnce(server.Port(), "localhost", TOpen::Connect);
        const TClientSaw failed = ConnectOnce(server.Port(), "localhost", TOpen::Connect);
        const TClientSaw third = ConnectOnce(server.Port(), "localhost", TOpen::Connect);
        const std::vector<TTlsSeriesServer::TServed> served = server.Served(3);
        ASSERT_EQ(served.size(), 3u);
        const std::string where = VersionName(version);
        ExpectTurn({"localhost", 0, false, false}, first, served[0], 0, version, where);
        ASSERT_EQ(failed.Events.size(), 2u) << where;
        EXPECT_NE(failed.Events[0], "connected:0") << where;
        EXPECT_FALSE(served[1].Accepted) << where;
        ExpectTurn({"localhost", 0, another, another}, third, served[2], 2, version, where);
    }
}

} // namespace
