// TWSocket with TLS, against servers the tests start on loopback and
// certificates made for the run: transfers byte-exact (an echo server of our
// own, nginx over https), certificates refused with their reason, other
// handshake failures, the host name check and SNI, StartTls on a plain
// connection, the end of the stream (close_notify, truncation, reset),
// plaintext held inside TLS, the settings, Close and destruction in the
// middle of a handshake, and the handshake after a connect to several
// addresses.
#include "Application.h"
#include "support/TLoopbackServer.h"
#include "support/SocketTestHelpers.h"
#include "TWSocket.h"
#include "support/TlsTestKit.h"

#include "support/TNginx.h"
#include "support/TRawClient.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The run's certificates, made once. Every server certificate but the
// self-signed and the unknown issuer's is signed by Ca, the authority the
// tests trust.
struct TPki {
    // Members are built in the order they are declared, and this one depends on it: Dir must exist
    // before CaFile is named inside it, and Ca and OtherCa before the certificates that take their
    // address to be signed.
    TTempDir Dir{"tls"};
    TTestCert Ca{TCertSpec::Authority("Tavelk Test CA")};
    TTestCert OtherCa{TCertSpec::Authority("Somebody Else's CA")};
    TTestCert Server{TCertSpec::Localhost(), &Ca};
    // The two arguments are seconds from now, and 86400 seconds make one day: this certificate ran
    // from ten days ago to yesterday, while the next one starts tomorrow and ends in thirty days.
    TTestCert Expired{Validity(-10 * 86400, -86400), &Ca};
    TTestCert NotYetValid{Validity(86400, 30 * 86400), &Ca};
    TTestCert SelfSigned{TCertSpec::Localhost()};
    TTestCert UnknownIssuer{TCertSpec::Localhost(), &OtherCa};
    // Signed by the trusted Ca and within its dates, so the name is the one thing left to refuse.
    TTestCert OtherHost{Names({"other.test"}, {}), &Ca};
    // Names localhost but no address, for the case where an empty host name makes the socket check
    // the address it connects to.
    TTestCert NameOnly{Names({"localhost"}, {}), &Ca};
    std::string CaFile = Dir.File("ca.pem");

    // Runs after all members are built, so both the certificate and the path are ready. Only the
    // authority's certificate goes to disk here, since AddTrustedCaFile takes a path.
    TPki() { Ca.WriteCert(CaFile); }

    // Starts from the localhost certificate and moves only its dates, so that a refusal can't come
    // from the name.
    static TCertSpec Validity(long from, long to)
    {
        TCertSpec want = TCertSpec::Localhost();
        want.ValidFromSeconds = from;
        want.ValidToSeconds = to;
        return want;
    }
    // Starts from an empty specification rather than from Localhost(), so that the certificate
    // holds just the names and addresses given here.
    static TCertSpec Names(std::vector<std::string> dns, std::vector<std::string> ips)
    {
        TCertSpec want;
        want.DnsNames = std::move(dns);
        want.IpAddresses = std::move(ips);
        return want;
    }
};

// The function-local static is built on the first call and kept to the end of the process, so
// every test shares one set of keys and the temporary directory outlives them all. It is const
// because a change made by one test would reach the others.
const TPki& Pki()
{
    static const TPki pki;
    return pki;
}

// What a server thread saw, read by the test once the thread has ended.
struct TServerSaw {
    // The defaults read as failure: a server thread that ends early leaves Accepted false and the
    // strings empty. Nothing locks these fields, so a test destroys its server before it reads
    // them.
    bool Accepted = false;
    std::string ServerName;
    std::string Version;
    std::string Received;
    std::string Failure;
};

// The trusted authorities and the exception handler belong to the process and not to a socket, so
// the fixture sets the trust before each test and clears both after it. A test that changes either
// needs no cleanup for the next one's sake.
class WSocketTls : public ::testing::Test {
protected:
    void SetUp() override { TWSocket::AddTrustedCaFile(Pki().CaFile); }
    void TearDown() override
    {
        TWSocket::ClearTrustedCaFiles();
        Application::SetExceptionHandler(nullptr);
    }
};

// Both settings must come before Open: once the connect has begun, SetTls raises "Cannot change
// Tls if not closed". An empty hostName is allowed here and makes the socket check addr instead.
void OpenTls(TWSocket& s, const std::string& addr, const std::string& port, const std::string& hostName)
{
    s.SetTls(true);
    s.SetTlsHostName(hostName);
    Open(s, addr, port);
}

// Appends whatever Receive gives, readSize bytes at most per call, and counts
// calls made after the close (there must be none).
void ReadInto(TWSocket& s, TEvents& events, std::string& received, int& dataAfterClose, int readSize = 8192)
{
    // The handler keeps references to events, received and dataAfterClose, so the caller's
    // variables must live as long as it can still be called. readSize is copied, because it is a
    // parameter of this function.
    s.OnDataAvailable = [&events, &received, &dataAfterClose, readSize](TWSocket* sender, uint16_t) {
        // Adds zero while the connection is open and at least one per call once "closed" is
        // recorded, so a test need only check that the total stayed 0.
        dataAfterClose += events.Count("closed");
        std::string buffer(static_cast<size_t>(readSize), '\0');
        const int n = sender->Receive(buffer.data(), readSize);
        // Zero and the -1 of an error are dropped here: the tests learn of the end from the closed
        // event, not from Receive.
        if (n > 0)
            received.append(buffer.data(), static_cast<size_t>(n));
    };
}

// Tests compare long strings with EXPECT_TRUE(a == b) and print this instead, since EXPECT_EQ
// would dump megabytes. "abc" and "abd" give "3 vs 3 bytes, first difference at 2".
std::string FirstDifference(const std::string& a, const std::string& b)
{
    // The form with both ends stops at the shorter string. When one is a prefix of the other the
    // position is the shorter length, which is how missing bytes at the end show up.
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
    return std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " bytes, first difference at "
        + std::to_string(at);
}

// ---- Trusted authorities and settings ---------------------------------------------

TEST_F(WSocketTls, TrustedCaFileMustHoldACertificate)
{
    TTempDir dir("tls-ca");
    WriteTestFile(dir.File("text.pem"), "not a certificate\n");
    WriteTestFile(dir.File("empty.pem"), "");
    // Well-formed PEM, but a private key: being readable as PEM must not be enough.
    WriteTestFile(dir.File("key.pem"), Pki().Ca.KeyPem());
    // The last entry is the directory itself, a path that exists but can't be read as a file.
    for (const std::string& path : {dir.File("missing.pem"), dir.File("text.pem"), dir.File("empty.pem"),
                                   dir.File("key.pem"), dir.Path()}) {
        try {
            TWSocket::AddTrustedCaFile(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const ESocketException& e) {
            // rfind with position 0 can match only at the start, so this tests for a prefix. What
            // follows the path in the message is left open.
            EXPECT_EQ(e.Message.rfind("Can't load trusted CA file '" + path + "'", 0), 0u) << e.Message;
        }
    }
    // SetUp has already added this file, so this also shows that adding it a second time raises
    // nothing.
    EXPECT_NO_THROW(TWSocket::AddTrustedCaFile(Pki().CaFile));
}

TEST_F(WSocketTls, SettingsChangeOnlyBeforeTlsAndAreForgottenAtClose)
{
    // The script reads until the client ends the connection and sends nothing, which holds the
    // client in its handshake for as long as the test needs.
    TLoopbackServer server("127.0.0.1", [](int fd) { ReadToEnd(fd); }); // never answers the hello
    ASSERT_TRUE(server.Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    EXPECT_FALSE(s.Tls());
    EXPECT_EQ(s.TlsHostName(), "");
    s.SetTls(true);
    s.SetTlsHostName("localhost");
    Open(s, "127.0.0.1", server.Port());
    EXPECT_TRUE(s.Tls());

    // The same four calls are tried twice, while connecting and while handshaking, because both
    // states must refuse them with the same words. The actions work on s by reference, so they
    // meet whatever state it is in when they run.
    const struct {
        const char* Message;
        std::function<void()> Action;
    } refused[] = {
        {"Cannot change Tls if not closed", [&] { s.SetTls(false); }},
        {"Cannot change TlsHostName once TLS has started", [&] { s.SetTlsHostName("other.test"); }},
        {"Send: socket is not connected", [&] { s.Send("x", 1); }},
        {"StartTls: socket is not connected", [&] { s.StartTls(); }},
    };
    // No events have been processed since Open, so the socket has not yet learned how its connect
    // went.
    for (const auto& r : refused) // connecting
        ExpectRaises(r.Action, r.Message);
    ASSERT_TRUE(RunUntil([&] { return server.Accepted(); }));
    RunFor(50); // the hello is out, the handshake waits for the server
    for (const auto& r : refused) // handshaking
        ExpectRaises(r.Action, r.Message);
    char buffer[16];
    // Receive reports the missing connection by its result and LastError, unlike Send and StartTls
    // above, which raise.
    EXPECT_EQ(s.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(s.LastError(), 10057);
    // No version is agreed before the handshake has finished, so the text is empty rather than the
    // version hoped for.
    EXPECT_EQ(s.TlsProtocol(), "");

    s.Close();
    // With TLS the connected event waits for the end of the handshake, so the close is the only
    // event although the TCP connection stood. It is recorded by the time Close returns.
    EXPECT_EQ(events.List, TList{"closed:0"});
    EXPECT_FALSE(s.Tls());
    EXPECT_EQ(s.TlsHostName(), "");
    s.SetTlsHostName("localhost"); // closed again: free to change
    EXPECT_EQ(s.TlsHostName(), "localhost");
}

TEST_F(WSocketTls, StartTlsRefusesWhatItCannotDo)
{
    TLoopbackServer server("127.0.0.1", [](int fd) { ReadToEnd(fd); });
    ASSERT_TRUE(server.Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    // The checks are met one at a time: no connection, then no host name, then unsent data. Each
    // step below clears one obstacle so that the next is reached.
    ExpectRaises([&] { s.StartTls(); }, "StartTls: socket is not connected");
    Open(s, "127.0.0.1", server.Port());
    ASSERT_TRUE(RunUntil([&] { return events.Count("connected") > 0; }));
    ExpectRaises([&] { s.StartTls(); }, "StartTls: no TlsHostName given");
    // On a connection opened in clear the host name may still be set: it is fixed by the start of
    // TLS, not by the connect.
    s.SetTlsHostName("localhost");
    s.Send("CONNECT", 7);
    // Nothing has run the event loop since Send, so its bytes still count as unsent. Starting TLS
    // now could mix clear bytes with the handshake's.
    ExpectRaises([&] { s.StartTls(); }, "StartTls: data still being sent");
    ASSERT_TRUE(RunUntil([&] { return events.Count("sent") > 0; }));
    s.StartTls();
    EXPECT_EQ(events.List, (TList{"connected:0", "sent:0"})) << "nothing fires inside StartTls";
    // During the handshake the socket counts as not connected again, so a second StartTls gets the
    // same refusal as one on a closed socket.
    ExpectRaises([&] { s.StartTls(); }, "StartTls: socket is not connected"); // handshaking
    s.Close();
    EXPECT_EQ(events.List, (TList{"connected:0", "sent:0", "closed:0"}));
}

// ---- Transfers ---------------------------------------------------------------------

class WSocketTlsVersion : public WSocketTls, public ::testing::WithParamInterface<int> {};

// Runs once per TLS version. The client sends a block when connected and another on each
// OnDataSent, while the server echoes until it has returned the total and then shuts down. That
// shutdown produces the closed event the test waits for, so a lost byte in either direction shows
// as a timeout or as a difference.
TEST_P(WSocketTlsVersion, MegabytesEchoByteExactWithOnDataSentPacing)
{
    // 4 MiB in blocks of 64 KiB makes 4194304 / 65536 = 64 calls of Send, and the checks below
    // expect as many sent events.
    const size_t total = 4u << 20;
    const size_t block = 64u << 10;
    const std::string data = Pattern(total);
    // The last argument is the highest version the server accepts. Without that limit both runs
    // would settle on the newest version the two sides share.
    const TTlsServerContext context(Pki().Server, 0, GetParam());
    TServerSaw saw;
    auto server = std::make_unique<TLoopbackServer>("127.0.0.1", [&](int fd) {
        TTlsServerSide tls(context, fd);
        saw.Accepted = tls.Accept();
        saw.ServerName = tls.ServerName();
        saw.Version = tls.Version();
        size_t echoed = 0;
        // A failed handshake skips the loop altogether, and an empty read or a failed write leaves
        // it, so the thread ends in every case and the reason can be read from saw.Failure.
        while (saw.Accepted && echoed < total) {
            const std::string piece = tls.ReadSome();
            if (piece.empty() || !tls.WriteAll(piece))
                break;
            echoed += piece.size();
        }
        tls.Shutdown();
        saw.Failure = tls.Failure();
    });
    ASSERT_TRUE(server->Listening());

    TWSocket s;
    TEvents events;
    events.Attach(s);
    std::string received;
    int dataAfterClose = 0;
    ReadInto(s, events, received, dataAfterClose);
    size_t sent = 0;
    bool inSend = false;
    int sentInsideSend = 0;
    std::string protocol;
    // The next Send is made only from an event, so at most one block is waiting at a time. When
    // sent reaches the total the chain stops by itself.
    auto sendNext = [&](TWSocket* sender) {
        if (sent == total)
            return;
        const size_t n = std::min(block, total - sent);
        // Set around the call so that the OnDataSent handler can tell whether it was run from
        // inside Send. That would be a recursion: sent is not advanced until Send returns, so the
        // nested call would send the same block again.
        inSend = true;
        sender->Send(data.data() + sent, static_cast<int>(n));
        inSend = false;
        sent += n;
    };
    // This takes the place of the handler that Attach installed, so it has to record the event
    // itself. The same goes for OnDataSent below.
    s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
        events.Add("connected", e);
        // Noted while the connection stands, because the check comes after the close.
        protocol = sender->TlsProtocol();
        sendNext(sender);
    };
    s.OnDataSent = [&](TWSocket* sender, uint16_t e) {
        sentInsideSend += inSend;
        events.Add("sent", e);
        sendNext(sender);
    };
    OpenTls(s, "127.0.0.1", server->Port(), "localhost");
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }, 20000));
    // Keeps the event loop going a little after the close, so that a late event or a second close
    // would still be recorded and fail the checks.
    RunFor(20);
    // Ends the server thread before saw is read.
    server.reset();

    const std::string expectedVersion = GetParam() == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3";
    EXPECT_TRUE(saw.Accepted) << saw.Failure;
    EXPECT_EQ(saw.ServerName, "localhost");
    EXPECT_EQ(saw.Version, expectedVersion);
    EXPECT_EQ(protocol, expectedVersion);
    EXPECT_EQ(sentInsideSend, 0);
    EXPECT_EQ(events.List.front(), "connected:0");
    // One extra event would mean that handshake bytes were reported as the caller's data, and a
    // missing one that a Send went unreported.
    EXPECT_EQ(std::count(events.List.begin(), events.List.end(), "sent:0"), static_cast<long>(total / block))
        << "one OnDataSent per Send, none for the handshake's own bytes";
    EXPECT_EQ(events.List.back(), "closed:0");
    EXPECT_EQ(events.Count("closed"), 1);
    EXPECT_TRUE(received == data) << FirstDifference(received, data);
    EXPECT_EQ(dataAfterClose, 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, WSocketTlsVersion, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "TLSv1.2" with its dot can't serve here.
                             return info.param == TLS1_2_VERSION ? std::string("Tls12") : std::string("Tls13");
                         });

// A connect to several addresses: the first refuses, the second accepts, and
// the handshake runs on the connection that stood (whose back end the socket
// took over from the attempt), checked against TlsHostName.
TEST_F(WSocketTls, ConnectToAnyRunsTheHandshakeOnTheAddressThatAccepted)
{
    const TTlsServerContext context(Pki().Server);
    TServerSaw saw;
    auto server = std::make_unique<TLoopbackServer>("127.0.0.1", [&](int fd) {
        TTlsServerSide tls(context, fd);
        saw.Accepted = tls.Accept();
        saw.ServerName = tls.ServerName();
        saw.Received = tls.ReadSome();
        // The reply contains what was received, so one string on the client proves both
        // directions.
        tls.WriteAll("got " + saw.Received);
        tls.Shutdown();
        saw.Failure = tls.Failure();
    });
    ASSERT_TRUE(server->Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    std::string received;
    int dataAfterClose = 0;
    ReadInto(s, events, received, dataAfterClose);
    std::string protocol;
    s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
        events.Add("connected", e);
        protocol = sender->TlsProtocol();
        // A failed connect arrives through the same event with a non-zero word, and then there is
        // no connection to send on.
        if (e == 0)
            sender->Send("hello", 5);
    };
    s.SetTls(true);
    s.SetTlsHostName("localhost");
    s.SetPort(server->Port());
    // With a delay this long the second address gets its turn because the first one failed, not
    // because the wait between attempts ran out.
    s.SetAttemptDelay(10000);
    // Nothing listens on ::1 at that port (or there is no ::1): it fails at once.
    s.ConnectToAny({"::1", "127.0.0.1"});
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
    server.reset();

    EXPECT_TRUE(saw.Accepted) << saw.Failure;
    EXPECT_EQ(saw.ServerName, "localhost");
    EXPECT_EQ(saw.Received, "hello");
    // A single connected event: the refused first address is not reported, since a later one
    // succeeded.
    EXPECT_EQ(events.List, (TList{"connected:0", "sent:0", "closed:0"}));
    EXPECT_NE(protocol, "");
    EXPECT_EQ(received, "got hello");
    EXPECT_EQ(dataAfterClose, 0);
}

TEST_F(WSocketTls, NginxServesADocumentByteExactOverHttps)
{
    TTempDir dir("tls-nginx");
    Pki().Server.WriteCert(dir.File("server.pem"));
    Pki().Server.WriteKey(dir.File("server.key"));
    // nginx gets the same localhost certificate that the other tests use, so the trust set up by
    // the fixture covers it too.
    TNginx nginx({.ExtraServerConfig = "", .CertFile = dir.File("server.pem"), .KeyFile = dir.File("server.key")});
    const size_t size = 3u << 20;
    nginx.WriteRandomFile("data.bin", size, 7);

    // The fixture's plain port sends https relocations there.
    const TRawResponse relocation = HttpGet10(nginx.Port(), "/redirect/https/data.bin");
    EXPECT_EQ(relocation.Status, 302);
    EXPECT_EQ(relocation.Field("Location"), nginx.HttpsUrl("/data.bin"));

    for (const char* hostName : {"localhost", "127.0.0.1"}) {
        TWSocket s;
        TEvents events;
        events.Attach(s);
        std::string received;
        int dataAfterClose = 0;
        ReadInto(s, events, received, dataAfterClose);
        s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
            events.Add("connected", e);
            // Under HTTP/1.0 without keep-alive the server closes after the response, so the
            // closed event marks the end of the document.
            const std::string request = "GET /data.bin HTTP/1.0\r\nHost: " + std::string(hostName) + "\r\n\r\n";
            if (e == 0)
                sender->Send(request.data(), static_cast<int>(request.size()));
        };
        OpenTls(s, "127.0.0.1", std::to_string(nginx.TlsPort()), hostName);
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }, 20000)) << hostName;
        RunFor(20);

        EXPECT_EQ(events.List, (TList{"connected:0", "sent:0", "closed:0"})) << hostName << s.LastErrorText();
        const TRawResponse response = TRawResponse::Parse(received);
        EXPECT_EQ(response.Status, 200) << hostName;
        // The expected bytes are made again from the same size and number that WriteRandomFile was
        // given, so the two calls must be changed together.
        EXPECT_TRUE(response.Body == RandomTestBytes(size, 7)) << hostName << ": " << response.Body.size() << " bytes";
        EXPECT_EQ(dataAfterClose, 0);
    }
}

// ---- Refusals ------------------------------------------------------------------------

TEST_F(WSocketTls, CertificateFailuresAreRefusedWithTheirReason)
{
    const TPki& pki = Pki();
    // Each row has one thing wrong and the rest in order, so the error can be tied to its cause.
    // Cert is a reference into Pki(), which outlives the table.
    const struct {
        const char* Case;
        const TTestCert& Cert;
        const char* HostName; // empty: the address is checked
        bool TrustCa;
        int Error;
        const char* Reason; // OpenSSL's, in LastErrorText
    } cases[] = {
        {"expired", pki.Expired, "localhost", true, TlsErrCertExpired, "certificate has expired"},
        {"not yet valid", pki.NotYetValid, "localhost", true, TlsErrCertNotYetValid, "certificate is not yet valid"},
        {"self-signed", pki.SelfSigned, "localhost", true, TlsErrCertSelfSigned, "self-signed certificate"},
        {"unknown issuer", pki.UnknownIssuer, "localhost", true, TlsErrCertUnknownIssuer,
         "unable to get local issuer certificate"},
        {"authority not trusted", pki.Server, "localhost", false, TlsErrCertUnknownIssuer,
         "unable to get local issuer certificate"},
        {"another host's name", pki.OtherHost, "localhost", true, TlsErrCertWrongHost, "hostname mismatch"},
        {"a name not in it", pki.Server, "www.localhost", true, TlsErrCertWrongHost, "hostname mismatch"},
        {"address not in it", pki.NameOnly, "", true, TlsErrCertWrongHost, "IP address mismatch"},
        // The IPv4-mapped form of an address it names is an IPv6 address it does not.
        {"mapped address not in it", pki.Server, "::ffff:127.0.0.1", true, TlsErrCertWrongHost,
         "IP address mismatch"},
        // Digits and dots only, but no address: checked as a name.
        {"name of digits not in it", pki.Server, "127.0.0.1.1", true, TlsErrCertWrongHost, "hostname mismatch"},
    };
    for (const auto& c : cases) {
        // The trust is process-wide, so this row takes it away and puts it back at the end of the
        // loop. If an ASSERT leaves in between, TearDown and the next SetUp restore the usual
        // state.
        if (!c.TrustCa)
            TWSocket::ClearTrustedCaFiles();
        const TTlsServerContext context(c.Cert);
        TServerSaw saw;
        auto server = std::make_unique<TLoopbackServer>("127.0.0.1", [&](int fd) {
            TTlsServerSide tls(context, fd);
            saw.Accepted = tls.Accept();
            saw.Failure = tls.Failure();
        });
        ASSERT_TRUE(server->Listening());
        TWSocket s;
        TEvents events;
        events.Attach(s);
        int dataEvents = 0;
        s.OnDataAvailable = [&](TWSocket*, uint16_t) { ++dataEvents; };
        OpenTls(s, "127.0.0.1", server->Port(), c.HostName);
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; })) << c.Case;
        RunFor(20);
        server.reset();

        // A refused certificate is reported as a connected event carrying the error, followed by
        // an ordinary close: the word of the closed event stays 0.
        EXPECT_EQ(events.List, (TList{"connected:" + std::to_string(c.Error), "closed:0"})) << c.Case;
        // The error must still be readable after the close, because a caller may look only then.
        EXPECT_EQ(s.LastError(), c.Error) << c.Case;
        const std::string text = s.LastErrorText();
        // The text is the socket's own wording, then OpenSSL's reason in brackets. The opening
        // bracket is part of the prefix, so a text without a reason fails.
        EXPECT_EQ(text.rfind(SocketErrorText(c.Error) + " (", 0), 0u) << c.Case << ": " << text;
        EXPECT_NE(text.find(c.Reason), std::string::npos) << c.Case << ": " << text;
        EXPECT_EQ(dataEvents, 0) << c.Case;
        // The server's handshake ends only with the client's last message. A client that finished
        // first and checked the certificate afterwards would leave Accepted true here.
        EXPECT_FALSE(saw.Accepted) << c.Case << ": the server must see the handshake fail";
        if (!c.TrustCa)
            TWSocket::AddTrustedCaFile(pki.CaFile);
    }
}

TEST_F(WSocketTls, HandshakeFailuresOtherThanCertificatesAreReported)
{
    // The arguments are the lowest and highest version, so this server speaks TLS 1.0 and 1.1 and
    // shares none with a client that starts at 1.2.
    const TTlsServerContext oldTls(Pki().Server, TLS1_VERSION, TLS1_1_VERSION);
    const struct {
        const char* Case;
        TLoopbackServer::TScript Script;
        int Error;
    } cases[] = {
        {"plain HTTP server",
         [](int fd) {
             // The hello is read first, so that the answer in clear comes where the client expects
             // the server's part of the handshake.
             char hello[512];
             ::recv(fd, hello, sizeof hello, 0);
             WriteAll(fd, "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
             // Stays until the client has gone, so that the client judges the reply itself and not
             // an early end of the connection.
             ReadToEnd(fd);
         },
         TlsErrNotTls},
        {"TLS 1.1 at most",
         [&oldTls](int fd) {
             TTlsServerSide tls(oldTls, fd);
             tls.Accept();
         },
         TlsErrVersion},
        {"closes without a word",
         [](int fd) {
             ::shutdown(fd, SHUT_WR);
             // Only the sending side was shut, which the client sees as a plain end. Closing
             // outright with the hello unread could send a reset instead, and that is the next
             // case.
             ReadToEnd(fd);
         },
         TlsErrHandshake},
        {"resets",
         [](int fd) {
             // Waiting for the hello places the reset inside the handshake rather than in the
             // connect.
             char hello[512];
             ::recv(fd, hello, sizeof hello, 0);
             ResetOnClose(fd);
         },
         10054},
    };
    for (const auto& c : cases) {
        auto server = std::make_unique<TLoopbackServer>("127.0.0.1", c.Script);
        ASSERT_TRUE(server->Listening());
        TWSocket s;
        TEvents events;
        events.Attach(s);
        OpenTls(s, "127.0.0.1", server->Port(), "localhost");
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; })) << c.Case;
        RunFor(20);
        server.reset();
        // 10054, the reset, is the socket's ordinary error and not one of TLS, yet it takes the
        // same route: in the connected event, because the session had not been announced.
        EXPECT_EQ(events.List, (TList{"connected:" + std::to_string(c.Error), "closed:0"})) << c.Case;
        EXPECT_EQ(s.LastError(), c.Error) << c.Case;
        // Only the start of the text is fixed here, since not every one of these failures need
        // come with a reason from OpenSSL.
        EXPECT_EQ(s.LastErrorText().rfind(SocketErrorText(c.Error), 0), 0u) << c.Case << ": " << s.LastErrorText();
    }
}

TEST_F(WSocketTls, HostNameIsCheckedAndSentAsSni)
{
    const bool ipv6 = HaveIpv6Loopback();
    const struct {
        const char* Addr;
        const char* HostName;
        const char* Sni;
    } cases[] = {
        {"127.0.0.1", "localhost", "localhost"},
        {"127.0.0.1", "LocalHost", "LocalHost"}, // names compare without letter case
        {"127.0.0.1", "", ""},                   // Addr is checked, and no SNI for an address
        {"127.0.0.1", "127.0.0.1", ""},
        {"127.0.0.1", "127.1", ""}, // every form of the address that the connect takes
        {"127.0.0.1", "127.0.1", ""},
        {"127.0.0.1", "0x7f000001", ""},
        {"::1", "[::1]", ""},
        {"::1", "[0:0::1]", ""},
        {"::1", "", ""},
    };
    const TTlsServerContext context(Pki().Server);
    for (const auto& c : cases) {
        // Skipped, not failed, on a machine without an IPv6 loopback.
        if (std::string(c.Addr) == "::1" && !ipv6)
            continue;
        TServerSaw saw;
        auto server = std::make_unique<TLoopbackServer>(c.Addr, [&](int fd) {
            TTlsServerSide tls(context, fd);
            saw.Accepted = tls.Accept();
            saw.ServerName = tls.ServerName();
            if (saw.Accepted && tls.WriteAll("hello"))
                tls.Shutdown();
        });
        ASSERT_TRUE(server->Listening());
        TWSocket s;
        TEvents events;
        events.Attach(s);
        std::string received;
        int dataAfterClose = 0;
        ReadInto(s, events, received, dataAfterClose);
        OpenTls(s, c.Addr, server->Port(), c.HostName);
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; })) << c.Addr << " " << c.HostName;
        RunFor(20);
        server.reset();
        EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"})) << c.HostName << ": " << s.LastErrorText();
        EXPECT_EQ(received, "hello") << c.HostName;
        // The name is sent just as it was given, in its own letter case. For an address the server
        // must see no name at all, because SNI carries host names only.
        EXPECT_EQ(saw.ServerName, c.Sni) << c.HostName;
    }
}

// ---- StartTls --------------------------------------------------------------------------

TEST_F(WSocketTls, StartTlsUpgradesAPlainConnectionAfterAnExchangeInClear)
{
    const TPki& pki = Pki();
    // The rows differ only after the clear exchange. 12006 is the wrong-host error: it comes in a
    // second connected event, and no second "sent" follows because nothing may be sent after a
    // refusal.
    const struct {
        const char* Case;
        const TTestCert& Cert;
        TList Events;
    } cases[] = {
        {"verified", pki.Server, {"connected:0", "sent:0", "connected:0", "sent:0", "closed:0"}},
        {"wrong host", pki.OtherHost, {"connected:0", "sent:0", "connected:12006", "closed:0"}},
    };
    // 200004 bytes, where a TLS record holds at most 16384, so the reply spans at least 13 records
    // and not just one.
    const std::string secret = "pong" + Pattern(200000);
    for (const auto& c : cases) {
        const TTlsServerContext context(c.Cert);
        TServerSaw saw;
        // A proxy's part in clear, then the target's in TLS on the same connection.
        auto server = std::make_unique<TLoopbackServer>("127.0.0.1", [&](int fd) {
            std::string request;
            char byte;
            // One byte per call ends the clear part exactly at the blank line. Bytes taken beyond
            // it would be missing from the handshake that follows on the same descriptor.
            while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1)
                request += byte;
            saw.Received = request;
            WriteAll(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
            TTlsServerSide tls(context, fd);
            saw.Accepted = tls.Accept();
            saw.ServerName = tls.ServerName();
            if (saw.Accepted && tls.ReadExactly(4) == "ping" && tls.WriteAll(secret))
                tls.Shutdown();
        });
        ASSERT_TRUE(server->Listening());

        TWSocket s;
        TEvents events;
        events.Attach(s);
        std::string reply;
        std::string received;
        int eventsInsideStartTls = 0;
        // Called twice on a verified connection: first for the plain connect, when Tls() is false
        // and the CONNECT request goes out, then after the handshake, when Tls() is true and
        // "ping" goes out encrypted.
        s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
            events.Add("connected", e);
            if (e != 0)
                return;
            const std::string line =
                sender->Tls() ? std::string("ping") : std::string("CONNECT localhost:443 HTTP/1.0\r\n\r\n");
            sender->Send(line.data(), static_cast<int>(line.size()));
        };
        s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
            char buffer[4096];
            // The one handler serves both phases. After StartTls, Tls() is true and what Receive
            // gives is decrypted data.
            if (sender->Tls()) {
                const int n = sender->Receive(buffer, sizeof buffer);
                if (n > 0)
                    received.append(buffer, static_cast<size_t>(n));
                return;
            }
            // Byte by byte, so that nothing behind the reply is taken in clear.
            while (reply.find("\r\n\r\n") == std::string::npos && sender->Receive(buffer, 1) == 1)
                reply += buffer[0];
            // The reply may arrive in pieces. An incomplete one is kept in reply, and the next
            // call goes on from there.
            if (reply.find("\r\n\r\n") == std::string::npos)
                return;
            // The name must be set before StartTls, which otherwise raises "no TlsHostName given".
            sender->SetTlsHostName("localhost");
            const size_t before = events.List.size();
            sender->StartTls();
            // StartTls is called from inside an event handler here, so an event fired by it would
            // re-enter the handlers. The difference in list size must be 0.
            eventsInsideStartTls += static_cast<int>(events.List.size() - before);
        };
        Open(s, "127.0.0.1", server->Port());
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; })) << c.Case;
        RunFor(20);
        server.reset();

        EXPECT_EQ(events.List, c.Events) << c.Case << ": " << s.LastErrorText();
        EXPECT_EQ(saw.Received, "CONNECT localhost:443 HTTP/1.0\r\n\r\n") << c.Case;
        EXPECT_EQ(reply, "HTTP/1.0 200 Connection established\r\n\r\n") << c.Case;
        EXPECT_EQ(eventsInsideStartTls, 0) << c.Case;
        // Five events mark the verified row. In the other, the client must have received nothing
        // through TLS, not even the start of the secret.
        if (c.Events.size() == 5) {
            EXPECT_TRUE(saw.Accepted);
            EXPECT_EQ(saw.ServerName, "localhost");
            EXPECT_TRUE(received == secret) << FirstDifference(received, secret);
        } else {
            EXPECT_FALSE(saw.Accepted);
            EXPECT_EQ(received, "");
        }
    }
}

// ---- The end of the stream -------------------------------------------------------------

TEST_F(WSocketTls, PeerEndAfterDataComesOnceAfterEveryByte)
{
    enum TEnd { CloseNotify, NoCloseNotify, Reset };
    // 12011 is TlsErrTruncated, as the check at the end of the loop shows. In every row all the
    // data must arrive first, and the way the stream ended goes into the closed event.
    const struct {
        TEnd End;
        const char* Closed;
    } cases[] = {
        {CloseNotify, "closed:0"},
        {NoCloseNotify, "closed:12011"}, // truncation is not an orderly end
        {Reset, "closed:10054"},
    };
    const std::string data = Pattern(300000);
    const TTlsServerContext context(Pki().Server);
    for (const auto& c : cases) {
        // Lets the client tell the server thread that it has read everything. The promise is made
        // anew for each row, because it can be set only once.
        std::promise<void> readAll;
        std::shared_future<void> readAllSignal = readAll.get_future().share();
        auto server = std::make_unique<TLoopbackServer>("127.0.0.1", [&, readAllSignal](int fd) {
            TTlsServerSide tls(context, fd);
            if (!tls.Accept() || !tls.WriteAll(data))
                return;
            // NoCloseNotify matches neither branch: the script just returns, and the TCP
            // connection ends without the TLS farewell.
            if (c.End == CloseNotify)
                tls.Shutdown();
            if (c.End == Reset) {
                readAllSignal.wait_for(5s); // a reset drops what the client has not read yet
                ResetOnClose(fd);
            }
        });
        ASSERT_TRUE(server->Listening());
        TWSocket s;
        TEvents events;
        events.Attach(s);
        std::string received;
        int dataAfterClose = 0;
        // A full record of 16384 bytes takes 17 calls at this size, so the end of the connection
        // can arrive while decrypted data is still waiting inside TLS.
        ReadInto(s, events, received, dataAfterClose, 1000); // less than a record per call
        OpenTls(s, "127.0.0.1", server->Port(), "localhost");
        // The result is ignored on purpose: if bytes are missing, the server must still be
        // released by the next line, and the comparison further down reports the difference.
        RunUntil([&] { return received.size() == data.size(); });
        readAll.set_value();
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; })) << c.Closed;
        RunFor(50);
        server.reset();

        EXPECT_EQ(events.List, (TList{"connected:0", c.Closed}));
        EXPECT_TRUE(received == data) << c.Closed << ": " << FirstDifference(received, data);
        EXPECT_EQ(dataAfterClose, 0) << c.Closed;
        if (c.End == NoCloseNotify) {
            EXPECT_EQ(s.LastError(), TlsErrTruncated);
            EXPECT_NE(s.LastErrorText().find("unexpected eof"), std::string::npos) << s.LastErrorText();
        }
    }
}

TEST_F(WSocketTls, OurCloseSendsCloseNotify)
{
    enum TEnd { CloseCalled, SocketDestroyed };
    const TTlsServerContext context(Pki().Server);
    for (const TEnd end : {CloseCalled, SocketDestroyed}) {
        TServerSaw saw;
        bool closeNotify = false;
        auto server = std::make_unique<TLoopbackServer>("127.0.0.1", [&](int fd) {
            TTlsServerSide tls(context, fd);
            saw.Accepted = tls.Accept();
            if (saw.Accepted && tls.WriteAll("hello"))
                closeNotify = tls.EndedByCloseNotify();
        });
        ASSERT_TRUE(server->Listening());
        // Held by pointer so that the second round can destroy the socket at a chosen moment.
        auto s = std::make_unique<TWSocket>();
        TEvents events;
        events.Attach(*s);
        std::string received;
        int dataAfterClose = 0;
        ReadInto(*s, events, received, dataAfterClose);
        OpenTls(*s, "127.0.0.1", server->Port(), "localhost");
        // Waits for data, so the handshake is complete on both sides before the connection is
        // ended.
        ASSERT_TRUE(RunUntil([&] { return received == "hello"; })) << end;
        if (end == CloseCalled)
            s->Close();
        else
            s.reset();
        // The server thread is waiting for the end of the stream and writes closeNotify when it
        // comes, so it must finish before the flag is read.
        server.reset();
        EXPECT_TRUE(saw.Accepted) << end;
        EXPECT_TRUE(closeNotify) << end;
        // A destroyed socket still says goodbye to its peer but reports nothing to its owner: only
        // Close yields a closed event.
        const TList expected = end == CloseCalled ? TList{"connected:0", "closed:0"} : TList{"connected:0"};
        EXPECT_EQ(events.List, expected) << end;
    }
}

TEST_F(WSocketTls, ResetWhileSendingClosesWithTheErrorWord)
{
    // The main thread keeps SIGPIPE fatal: a write of ours to the broken
    // connection would end the test here.
    const TTlsServerContext context(Pki().Server);
    auto server = std::make_unique<TLoopbackServer>("127.0.0.1", [&](int fd) {
        TTlsServerSide tls(context, fd);
        // Returns once the client's data is flowing, so that the reset hits a client in the middle
        // of sending and not one that is idle.
        if (tls.Accept())
            tls.ReadSome(1);
        ResetOnClose(fd);
    });
    ASSERT_TRUE(server->Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    const std::string block = Pattern(65536);
    auto sendBlock = [&](TWSocket* sender) { sender->Send(block.data(), static_cast<int>(block.size())); };
    s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
        events.Add("connected", e);
        sendBlock(sender);
    };
    // Each completed block starts another, so there is always something being sent when the reset
    // comes. The event is not recorded, because how many blocks get through depends on timing and
    // the list could not be compared.
    s.OnDataSent = [&](TWSocket* sender, uint16_t) { sendBlock(sender); };
    s.OnDataAvailable = [](TWSocket* sender, uint16_t) {
        char buffer[256];
        sender->Receive(buffer, sizeof buffer);
    };
    OpenTls(s, "127.0.0.1", server->Port(), "localhost");
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
    RunFor(50);
    server.reset();
    // The handshake had succeeded, so the error comes in the closed event and the connected event
    // keeps its 0.
    EXPECT_EQ(events.List, (TList{"connected:0", "closed:10054"}));
}

// Plaintext that TLS has already taken from the socket is invisible to the
// socket's readiness: it must still be offered when the handler leaves some.
TEST_F(WSocketTls, PlaintextHeldInsideTlsIsOfferedAgain)
{
    // Two ways to leave plaintext behind: a handler that returns without reading, after which the
    // test reads some from outside, and a handler that reads one byte and then raises.
    enum THow { ReceivedOutsideTheHandler, HandlerRaisedAfterOneByte };
    const std::string data = Pattern(16000); // one record: all of it is inside TLS after the first look
    const TTlsServerContext context(Pki().Server);
    for (const THow how : {ReceivedOutsideTheHandler, HandlerRaisedAfterOneByte}) {
        std::promise<void> mayClose;
        // Keeps the server from closing until the client has had its chance. An end of stream
        // would wake the socket and hide a missing offer.
        std::shared_future<void> closeSignal = mayClose.get_future().share();
        auto server = std::make_unique<TLoopbackServer>("127.0.0.1", [&, closeSignal](int fd) {
            TTlsServerSide tls(context, fd);
            if (!tls.Accept() || !tls.WriteAll(data))
                return;
            closeSignal.wait_for(5s); // the connection stays open and quiet meanwhile
            tls.Shutdown();
        });
        ASSERT_TRUE(server->Listening());
        // The handler below throws on every call in the second round, so exceptions that reach
        // Application are dropped here. TearDown removes this handler.
        Application::SetExceptionHandler([](std::exception_ptr) {});
        TWSocket s;
        TEvents events;
        events.Attach(s);
        std::string received;
        int calls = 0;
        s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
            ++calls;
            char buffer[20000];
            if (how == ReceivedOutsideTheHandler) {
                // Leaving everything must not lead to a call over and over: the next offer is due
                // only after somebody has called Receive.
                if (calls == 1)
                    return; // leaves it all
                const int n = sender->Receive(buffer, sizeof buffer);
                if (n > 0)
                    received.append(buffer, static_cast<size_t>(n));
                return;
            }
            // One byte per call, so all 16000 arrive only if the data is offered again after each
            // exception. A single missed offer stops the count for good.
            if (sender->Receive(buffer, 1) == 1)
                received += buffer[0];
            throw std::runtime_error("bad status line");
        };
        OpenTls(s, "127.0.0.1", server->Port(), "localhost");
        // Kept and asserted only after the promise is set. An ASSERT here would return at once and
        // leave the server thread waiting out its five seconds.
        const bool called = RunUntil([&] { return calls > 0; });
        if (how == ReceivedOutsideTheHandler) {
            RunFor(100);
            EXPECT_EQ(calls, 1) << "no new call while the data stays unread";
            char first[100];
            // Takes 100 of the 16000 bytes. The other 15900 are already inside TLS and nothing
            // more comes from the network, so only this Receive can bring about the next
            // OnDataAvailable.
            EXPECT_EQ(s.Receive(first, sizeof first), 100);
            received.append(first, sizeof first);
        }
        const bool all = RunUntil([&] { return received.size() == data.size(); }, 3000);
        // Set before any ASSERT can leave the loop, so the server is released whether or not the
        // data arrived.
        mayClose.set_value();
        ASSERT_TRUE(called) << how;
        EXPECT_TRUE(all) << how << ": " << received.size() << " of " << data.size() << " bytes";
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; })) << how;
        server.reset();
        EXPECT_TRUE(received == data) << how << ": " << FirstDifference(received, data);
        EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"})) << how;
    }
}

// ---- Close and destruction in the middle of a handshake ----------------------------------

enum TBeginning { ConnectWithTls, StartTlsOnPlain };

// Opens a connection whose handshake will not finish: the server never answers.
void BeginHandshake(TWSocket& s, TEvents& events, const TLoopbackServer& server, TBeginning how)
{
    // The two ways stop at different points: the first with the hello sent and the server silent,
    // the second with the handshake requested but not begun. Close and destruction must cope with
    // both.
    if (how == ConnectWithTls) {
        OpenTls(s, "127.0.0.1", server.Port(), "localhost");
        // An ASSERT in a helper leaves only the helper. The calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(RunUntil([&] { return server.Accepted(); }));
        RunFor(50); // the hello is out
        return;
    }
    Open(s, "127.0.0.1", server.Port());
    ASSERT_TRUE(RunUntil([&] { return events.Count("connected") > 0; }));
    s.SetTlsHostName("localhost");
    s.StartTls(); // its first step is still queued
}

TEST_F(WSocketTls, CloseDuringTheHandshakeReportsOnlyTheClose)
{
    for (const TBeginning how : {ConnectWithTls, StartTlsOnPlain}) {
        TLoopbackServer server("127.0.0.1", [](int fd) { ReadToEnd(fd); });
        ASSERT_TRUE(server.Listening());
        TWSocket s;
        TEvents events;
        events.Attach(s);
        int dataEvents = 0;
        s.OnDataAvailable = [&](TWSocket*, uint16_t) { ++dataEvents; };
        BeginHandshake(s, events, server, how);
        // Empty when TLS began with the connect, and "connected:0" from the plain connect in the
        // StartTls round. The expected list is built from it, so one check fits both.
        const TList before = events.List;
        s.Close();
        TList expected = before;
        expected.push_back("closed:0");
        EXPECT_EQ(events.List, expected) << how << ": the close is reported inside Close";
        // Gives a handshake step that was still queued at the close the chance to run. It must
        // find nothing left to do.
        RunFor(100);
        EXPECT_EQ(events.List, expected) << how;
        EXPECT_EQ(dataEvents, 0) << how;
        EXPECT_FALSE(s.Tls());
    }
}

TEST_F(WSocketTls, DestructionDuringTheHandshakeFiresNothingAfterwards)
{
    for (const TBeginning how : {ConnectWithTls, StartTlsOnPlain}) {
        TLoopbackServer server("127.0.0.1", [](int fd) { ReadToEnd(fd); });
        ASSERT_TRUE(server.Listening());
        auto s = std::make_unique<TWSocket>();
        TEvents events;
        events.Attach(*s);
        // Added to eventsAfter as 0 or 1, and set only after reset has returned, so the count
        // covers what comes once the socket is gone.
        bool destroyed = false;
        int eventsAfter = 0;
        auto count = [&](TWSocket*, uint16_t) { eventsAfter += destroyed; };
        BeginHandshake(*s, events, server, how);
        // Replaced only now, because BeginHandshake waits for the connected event that Attach's
        // handler records.
        s->OnSessionConnected = count;
        s->OnSessionClosed = count;
        s->OnDataAvailable = count;
        s->OnDataSent = count;
        s->OnBgException = [&](TWSocket*, std::exception_ptr) { eventsAfter += destroyed; };
        s.reset();
        destroyed = true;
        // Lets whatever the destroyed socket had queued come up. A leftover callback that still
        // reached a handler would be counted here.
        RunFor(100);
        EXPECT_EQ(eventsAfter, 0) << how;
    }
}

TEST_F(WSocketTls, DestructionInsideTheFailedHandshakesEventFiresNothingAfterwards)
{
    // An expired certificate makes the handshake fail after the TCP connect, so the connected
    // event comes with an error and a closed event would normally follow.
    const TTlsServerContext context(Pki().Expired);
    TLoopbackServer server("127.0.0.1", [&](int fd) {
        TTlsServerSide tls(context, fd);
        tls.Accept();
    });
    ASSERT_TRUE(server.Listening());
    auto s = std::make_unique<TWSocket>();
    bool destroyed = false;
    int eventsAfter = 0;
    int error = 0;
    // Destroys the socket from inside its own event. The close that follows a failed handshake
    // then has no owner to report to and must be dropped.
    s->OnSessionConnected = [&](TWSocket*, uint16_t e) {
        error = e;
        s.reset();
        destroyed = true;
    };
    s->OnSessionClosed = [&](TWSocket*, uint16_t) { eventsAfter += destroyed; };
    OpenTls(*s, "127.0.0.1", server.Port(), "localhost");
    // The flag is the sign to wait for, since the closed event that ends the other tests must not
    // come here.
    ASSERT_TRUE(RunUntil([&] { return destroyed; }));
    RunFor(100);
    // Proves that the handler ran for the refused certificate and not for some other failure on
    // the way.
    EXPECT_EQ(error, TlsErrCertExpired);
    EXPECT_EQ(eventsAfter, 0);
}

} // namespace
