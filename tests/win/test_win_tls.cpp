// TLS of the Windows socket (Schannel, with the certificate verified in
// code) against the TLS servers that test_win_tls.sh starts on 127.0.0.1: a
// good certificate of the test authority (trusted only once its file is
// added), one of an authority nobody trusts, a self-signed one, one for
// another host, an expired one, a server that ends without close_notify, and
// one that answers with the name it was sent (SNI).
// The script passes the authority's file in TAVELK_TLS_CA and the servers'
// ports in TAVELK_TLS_PORTS ("good=1234 cut=1235 ...").
// Also the choice of Schannel credentials: the newer structure where the
// system takes it (wine 8 does), the older one (TLS 1.2) where it refuses it
// (Windows before 10 1809), shown through a stand-in for the acquisition;
// and one credentials handle for every connection of the process, made
// again when the trust settings change, with whether a connection was
// resumed told alike by the socket and the server.
#include "TWSocket.h"
#include "TlsSession.h"
#include "support/SocketTestHelpers.h"
#include "win/SchannelCredentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string PortOf(const std::string& name)
{
    std::map<std::string, std::string> ports;
    std::istringstream in(std::getenv("TAVELK_TLS_PORTS") ? std::getenv("TAVELK_TLS_PORTS") : "");
    std::string item;
    while (in >> item) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos)
            ports[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return ports[name];
}

std::string Body()
{
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i % 251);
    return body;
}

struct TFetch {
    TList Events;
    std::string Received;
    std::string Protocol;
    bool Resumed = false;
    int LastError = 0;
    std::string LastErrorText;
};

// Connects with TLS to the named server as the given host, sends a request
// and reads until the close.
TFetch Fetch(const std::string& server, const std::string& host)
{
    TFetch result;
    TWSocket s;
    TEvents events;
    events.Attach(s);
    s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
        events.Add("connected", e);
        result.LastError = sender->LastError();
        result.LastErrorText = sender->LastErrorText();
        if (e == 0) {
            result.Protocol = sender->TlsProtocol();
            result.Resumed = sender->TlsResumed();
            sender->Send("GET / HTTP/1.0\r\n\r\n", 18);
        }
    };
    s.OnDataSent = nullptr;
    s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
        char buffer[8192];
        const int n = sender->Receive(buffer, sizeof buffer);
        if (n > 0)
            result.Received.append(buffer, static_cast<size_t>(n));
    };
    s.OnSessionClosed = [&](TWSocket* sender, uint16_t e) {
        events.Add("closed", e);
        if (e != 0) {
            result.LastError = sender->LastError();
            result.LastErrorText = sender->LastErrorText();
        }
    };
    s.SetTls(true);
    s.SetTlsHostName(host);
    Open(s, "127.0.0.1", PortOf(server));
    EXPECT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }, 20000)) << server;
    RunFor(20);
    result.Events = events.List;
    return result;
}

// The stand-in for the system's acquisition of credentials: it notes each
// structure it is given, refuses those the case says and hands the others to
// the system.
struct TGiven {
    DWORD Version;
    DWORD Flags;
    DWORD Protocols; // disabled ones of SCH_CREDENTIALS, enabled ones of SCHANNEL_CRED
    DWORD Parameters;
};

struct TStandIn {
    SECURITY_STATUS RefuseCurrent = SEC_E_OK; // SEC_E_OK: the system's answer
    SECURITY_STATUS RefuseTls12 = SEC_E_OK;
    std::vector<TGiven> Given;
} StandIn;

SECURITY_STATUS StandInAcquire(void* credentials, CredHandle* handle)
{
    SECURITY_STATUS refusal = SEC_E_OK;
    TGiven given{*static_cast<const DWORD*>(credentials), 0, 0, 0};
    if (given.Version == SCH_CREDENTIALS_VERSION) {
        const auto* cred = static_cast<const SCH_CREDENTIALS*>(credentials);
        given.Flags = cred->dwFlags;
        given.Parameters = cred->cTlsParameters;
        given.Protocols = cred->cTlsParameters > 0 ? cred->pTlsParameters[0].grbitDisabledProtocols : 0;
        refusal = StandIn.RefuseCurrent;
    } else if (given.Version == SCHANNEL_CRED_VERSION) {
        const auto* cred = static_cast<const SCHANNEL_CRED*>(credentials);
        given.Flags = cred->dwFlags;
        given.Protocols = cred->grbitEnabledProtocols;
        refusal = StandIn.RefuseTls12;
    }
    StandIn.Given.push_back(given);
    if (refusal != SEC_E_OK)
        return refusal;
    TimeStamp expiry;
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                     credentials, nullptr, nullptr, handle, &expiry);
}

std::string Hex(SECURITY_STATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

class WinTls : public testing::Test {
protected:
    void SetUp() override
    {
        if (PortOf("good").empty() || !std::getenv("TAVELK_TLS_CA"))
            GTEST_SKIP() << "run through test_win_tls.sh, which starts the servers";
        TWSocket::ClearTrustedCaFiles();
        TWSocket::AddTrustedCaFile(std::getenv("TAVELK_TLS_CA"));
    }
    void TearDown() override
    {
        TWSocket::ClearTrustedCaFiles();
        SchannelCredentials::SetAcquire(nullptr);
    }
};

} // namespace

// By name and by the address the certificate names (an IP entry of its
// alternative names), in every form of it that the connect takes.
TEST_F(WinTls, GoodCertificateOfAnAddedAuthorityCarriesTheDataByteExact)
{
    for (const char* host : {"localhost", "127.0.0.1", "127.1", "127.0.1", "0x7f000001"}) {
        const TFetch f = Fetch("good", host);
        EXPECT_EQ(f.Events, (TList{"connected:0", "closed:0"})) << host << ": " << f.LastErrorText;
        EXPECT_EQ(f.Protocol, "TLSv1.2") << host;
        const std::string expected = "HTTP/1.0 200 OK\r\n\r\n" + Body();
        EXPECT_EQ(f.Received.size(), expected.size()) << host;
        EXPECT_TRUE(f.Received == expected) << host;
    }
}

// Every certificate that must not pass, and the number and text it gives.
TEST_F(WinTls, CertificatesThatMustNotPass)
{
    const struct {
        const char* Server;
        const char* Host;
        bool AddAuthority;
        int Error;
    } cases[] = {
        {"untrusted", "localhost", true, TlsErrCertUnknownIssuer},
        {"selfsigned", "localhost", true, TlsErrCertSelfSigned},
        {"good", "localhost", false, TlsErrCertUnknownIssuer}, // the authority only counts once added
        {"wrong", "localhost", true, TlsErrCertWrongHost},
        {"good", "other.test", true, TlsErrCertWrongHost},
        {"good", "127.0.0.2", true, TlsErrCertWrongHost}, // an address it does not name
        {"good", "::ffff:127.0.0.1", true, TlsErrCertWrongHost}, // the IPv6 form of the one it names
        {"good", "127.0.0.1.1", true, TlsErrCertWrongHost},      // digits and dots, but a name
        {"wrong", "127.0.0.1", true, TlsErrCertWrongHost},
        {"expired", "localhost", true, TlsErrCertExpired},
    };
    for (const auto& c : cases) {
        TWSocket::ClearTrustedCaFiles();
        if (c.AddAuthority)
            TWSocket::AddTrustedCaFile(std::getenv("TAVELK_TLS_CA"));
        const TFetch f = Fetch(c.Server, c.Host);
        const std::string where = std::string(c.Server) + " as " + c.Host;
        EXPECT_EQ(f.Events, (TList{"connected:" + std::to_string(c.Error), "closed:0"})) << where;
        EXPECT_EQ(f.LastError, c.Error) << where;
        EXPECT_EQ(f.LastErrorText.rfind(SocketErrorText(c.Error), 0), 0u) << where << ": " << f.LastErrorText;
        EXPECT_TRUE(f.Received.empty()) << where;
    }
}

// The name sent in the handshake (SNI): a name as it was given, also one of
// digits and dots only; none for an address, in any form the connect takes.
TEST_F(WinTls, HostNameIsSentAsSniOnlyForAName)
{
    const struct {
        const char* Host;
        const char* Sni;
    } cases[] = {
        {"localhost", "localhost"},
        {"127.0.0.1.1", "127.0.0.1.1"},
        {"127.0.0.1", ""},
        {"127.1", ""},
    };
    for (const auto& c : cases) {
        const TFetch f = Fetch("sni", c.Host);
        EXPECT_EQ(f.Events, (TList{"connected:0", "closed:0"})) << c.Host << ": " << f.LastErrorText;
        EXPECT_EQ(f.Received, std::string("HTTP/1.0 200 OK\r\n\r\n") + c.Sni) << c.Host;
    }
}

// A server that closes the connection without close_notify: the data is
// delivered, and the close carries the truncation's number.
TEST_F(WinTls, CloseWithoutCloseNotifyIsReported)
{
    const TFetch f = Fetch("cut", "localhost");
    EXPECT_EQ(f.Events, (TList{"connected:0", "closed:" + std::to_string(TlsErrTruncated)}));
    EXPECT_EQ(f.Received, "HTTP/1.0 200 OK\r\n\r\n" + Body());
    EXPECT_EQ(f.LastError, TlsErrTruncated);
}

// The credentials of a process: the newer structure while the system takes
// it; once refused, never asked for again, and every handle, first one
// included, on TLS 1.2 credentials. Both structures keep the certificate
// checks to the code and TLS 1.1 and older off. The authority is added
// again before every connection, so that each one acquires a handle.
TEST_F(WinTls, CredentialsFollowTheSystemsFirstVerdict)
{
    using SchannelCredentials::TKind;
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    const DWORD old = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    const DWORD wanted = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    const struct {
        const char* Case;
        SECURITY_STATUS RefuseCurrent;
        TKind Kind;
    } cases[] = {
        {"the system's own answer (wine 8 takes the newer structure)", SEC_E_OK, TKind::Current},
        {"refused as an unknown structure", SEC_E_UNKNOWN_CREDENTIALS, TKind::Tls12},
        {"refused with another status", SEC_E_INTERNAL_ERROR, TKind::Tls12},
    };
    const int connections = 3;
    for (const auto& c : cases) {
        StandIn = TStandIn();
        StandIn.RefuseCurrent = c.RefuseCurrent;
        SchannelCredentials::SetAcquire(StandInAcquire);
        for (int i = 0; i < connections; ++i) {
            TWSocket::AddTrustedCaFile(std::getenv("TAVELK_TLS_CA"));
            const TFetch f = Fetch("good", "localhost");
            EXPECT_EQ(f.Events, (TList{"connected:0", "closed:0"})) << c.Case << " " << i << ": " << f.LastErrorText;
            EXPECT_EQ(f.Protocol, "TLSv1.2") << c.Case;
            EXPECT_TRUE(f.Received == "HTTP/1.0 200 OK\r\n\r\n" + Body()) << c.Case;
        }
        const SchannelCredentials::TRecord record = SchannelCredentials::Record();
        const bool refused = c.Kind == TKind::Tls12;
        EXPECT_EQ(record.Kind, c.Kind) << c.Case;
        EXPECT_EQ(record.CurrentTries, refused ? 1 : connections) << c.Case;
        EXPECT_EQ(record.Tls12Tries, refused ? connections : 0) << c.Case;
        EXPECT_EQ(Hex(record.Refusal), Hex(c.RefuseCurrent)) << c.Case;
        ASSERT_EQ(StandIn.Given.size(), static_cast<size_t>(record.CurrentTries + record.Tls12Tries)) << c.Case;
        for (size_t i = 0; i < StandIn.Given.size(); ++i) {
            const TGiven& given = StandIn.Given[i];
            const bool current = given.Version == SCH_CREDENTIALS_VERSION;
            EXPECT_EQ(current, i < static_cast<size_t>(record.CurrentTries)) << c.Case << " " << i;
            EXPECT_EQ(given.Flags, flags) << c.Case << " " << i;
            if (current) {
                EXPECT_EQ(given.Parameters, 1u) << c.Case;
                EXPECT_EQ(given.Protocols & old, old) << c.Case;
                EXPECT_EQ(given.Protocols & wanted, 0u) << c.Case;
            } else {
                EXPECT_EQ(given.Version, static_cast<DWORD>(SCHANNEL_CRED_VERSION)) << c.Case;
                EXPECT_EQ(given.Protocols, static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT)) << c.Case;
            }
        }
    }
}

// Where the system refuses both structures, a session cannot be set up and
// nothing is decided: the next one asks for the newer structure again.
TEST_F(WinTls, CredentialsRefusedInBothStructuresDecideNothing)
{
    using SchannelCredentials::TKind;
    StandIn = TStandIn();
    StandIn.RefuseCurrent = SEC_E_UNKNOWN_CREDENTIALS;
    StandIn.RefuseTls12 = SEC_E_NO_CREDENTIALS;
    SchannelCredentials::SetAcquire(StandInAcquire);
    for (int i = 0; i < 2; ++i) {
        try {
            TTlsSession session("localhost", 443);
            ADD_FAILURE() << "a session without credentials";
        } catch (const ESocketException& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(Hex(SEC_E_NO_CREDENTIALS)), std::string::npos) << text;
            EXPECT_NE(text.find(Hex(SEC_E_UNKNOWN_CREDENTIALS)), std::string::npos) << text;
        }
        EXPECT_EQ(SchannelCredentials::Record().Kind, TKind::Undecided);
        EXPECT_EQ(SchannelCredentials::Record().CurrentTries, i + 1);
    }
    StandIn.RefuseTls12 = SEC_E_OK;
    TTlsSession session("localhost", 443);
    EXPECT_EQ(SchannelCredentials::Record().Kind, TKind::Tls12);
    EXPECT_EQ(Hex(SchannelCredentials::Record().Refusal), Hex(SEC_E_UNKNOWN_CREDENTIALS));
}

// Connections in a row share one credentials handle, which Schannel keeps its
// sessions with; a change of the trusted authorities brings a new handle,
// with which no session made before is resumed. Whether a connection was
// resumed, the socket tells as the server saw it (the "reuse" server answers
// "resumed" or "full").
TEST_F(WinTls, OneCredentialsHandleServesTheConnectionsUntilTheTrustChanges)
{
    StandIn = TStandIn();
    SchannelCredentials::SetAcquire(StandInAcquire);
    const struct {
        const char* Step;
        bool ChangeTrust; // before the connection
        bool MustBeFull;  // no session it could take up
        size_t Handles;   // acquired so far
    } steps[] = {
        {"first", false, true, 1},
        {"second", false, false, 1},
        {"after the authority was added again", true, true, 2},
        {"next", false, false, 2},
    };
    for (const auto& step : steps) {
        if (step.ChangeTrust)
            TWSocket::AddTrustedCaFile(std::getenv("TAVELK_TLS_CA"));
        const TFetch f = Fetch("reuse", "localhost");
        EXPECT_EQ(f.Events, (TList{"connected:0", "closed:0"})) << step.Step << ": " << f.LastErrorText;
        const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
        const std::string seen = f.Received.substr(std::min(f.Received.size(), head.size()));
        EXPECT_TRUE(seen == "resumed" || seen == "full") << step.Step << ": " << f.Received;
        EXPECT_EQ(f.Resumed, seen == "resumed") << step.Step;
        if (step.MustBeFull) {
            EXPECT_EQ(seen, "full") << step.Step;
        }
        EXPECT_EQ(StandIn.Given.size(), step.Handles) << step.Step;
    }
}

// A server of TLS 1.1 at most is refused, on either structure. Wine takes it
// with the newer one (which keeps the old versions off on Windows), and the
// version spoken is refused after the handshake; with the older structure,
// wine's Schannel fails the handshake itself and calls that an internal error.
TEST_F(WinTls, VersionsOlderThanTls12AreRefused)
{
    const struct {
        SECURITY_STATUS RefuseCurrent;
        int Error;
    } cases[] = {
        {SEC_E_OK, TlsErrVersion},
        {SEC_E_UNKNOWN_CREDENTIALS, TlsErrHandshake},
    };
    for (const auto& c : cases) {
        StandIn = TStandIn();
        StandIn.RefuseCurrent = c.RefuseCurrent;
        SchannelCredentials::SetAcquire(StandInAcquire);
        const TFetch f = Fetch("old", "localhost");
        const std::string where = "newer structure refused with " + Hex(c.RefuseCurrent);
        EXPECT_EQ(f.Events, (TList{"connected:" + std::to_string(c.Error), "closed:0"})) << where << ": "
                                                                                           << f.LastErrorText;
        EXPECT_TRUE(f.Received.empty()) << where;
    }
}

TEST(WinTlsSetup, AFileWithoutCertificatesIsRefused)
{
    try {
        TWSocket::AddTrustedCaFile("Z:\\nonexistent\\ca.pem");
        FAIL() << "no exception";
    } catch (const ESocketException& e) {
        EXPECT_NE(std::string(e.what()).find("nonexistent"), std::string::npos) << e.what();
    }
}
