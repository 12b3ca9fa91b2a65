// TLS of the Windows socket (Schannel, with the certificate verified in
// code) against the TLS servers that test_win_tls.sh starts on 127.0.0.1: a
// good certificate of the test authority (trusted only once its file is
// added), one of an authority nobody trusts, a self-signed one, one for
// another host, an expired one, and a server that ends without close_notify.
// The script passes the authority's file in TAVELK_TLS_CA and the servers'
// ports in TAVELK_TLS_PORTS ("good=1234 cut=1235 ...").
#include "TWSocket.h"
#include "SocketTestHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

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

class WinTls : public testing::Test {
protected:
    void SetUp() override
    {
        if (PortOf("good").empty() || !std::getenv("TAVELK_TLS_CA"))
            GTEST_SKIP() << "run through test_win_tls.sh, which starts the servers";
        TWSocket::ClearTrustedCaFiles();
        TWSocket::AddTrustedCaFile(std::getenv("TAVELK_TLS_CA"));
    }
    void TearDown() override { TWSocket::ClearTrustedCaFiles(); }
};

} // namespace

// By name and by the address the certificate names (an IP entry of its
// alternative names).
TEST_F(WinTls, GoodCertificateOfAnAddedAuthorityCarriesTheDataByteExact)
{
    for (const char* host : {"localhost", "127.0.0.1"}) {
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

// A server that closes the connection without close_notify: the data is
// delivered, and the close carries the truncation's number.
TEST_F(WinTls, CloseWithoutCloseNotifyIsReported)
{
    const TFetch f = Fetch("cut", "localhost");
    EXPECT_EQ(f.Events, (TList{"connected:0", "closed:" + std::to_string(TlsErrTruncated)}));
    EXPECT_EQ(f.Received, "HTTP/1.0 200 OK\r\n\r\n" + Body());
    EXPECT_EQ(f.LastError, TlsErrTruncated);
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
