// THttpCli over TLS, against servers the tests start on loopback with
// certificates made for the run: documents from nginx over https, the
// certificates a request must refuse and the reason it gives, relocations
// between http and https, the CONNECT tunnel through tinyproxy and through a
// scripted proxy that shows every byte, the end of a TLS stream (close_notify
// or not), and IPv6 literal URLs.
#include "THttpCli.h"

#include "support/TLoopbackServer.h"
#include "support/TlsTestKit.h"

#include "support/TNginx.h"
#include "support/TTempDir.h"
#include "support/TTinyProxy.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The run's certificates, made once; every server certificate but the
// self-signed one and the stranger's is signed by Ca, which the tests trust.
struct TPki {
    // Members are built in the order they stand here, and CaFile at the end calls Dir.File, so the
    // directory comes first. It is also destroyed last, after everything that names a path in it.
    TTempDir Dir{"https"};
    // Both authorities stand before the certificates that take their addresses: a certificate
    // moved above its issuer would be signed with an object not yet constructed.
    TTestCert Ca{TCertSpec::Authority("Tavelk Test CA")};
    TTestCert OtherCa{TCertSpec::Authority("Somebody Else's CA")};
    TTestCert Server{TCertSpec::Localhost(), &Ca};
    // The window runs from 864000 seconds to 86400 seconds before now, that is from ten days ago
    // to one day ago. Issuer and host are good, so the date alone can be the reason for a refusal.
    TTestCert Expired{Validity(-10 * 86400, -86400), &Ca};
    TTestCert SelfSigned{TCertSpec::Localhost()};
    // OtherCa is not written to CaFile, so this chain ends at an authority the client has not been
    // told about.
    TTestCert UnknownIssuer{TCertSpec::Localhost(), &OtherCa};
    TTestCert OtherHost{OtherHostSpec(), &Ca};
    std::string CaFile = Dir.File("ca.pem");

    // Only what is needed by path goes to disk: the authority for the client's trust list, and the
    // certificate and key for nginx. The bad certificates stay in memory and are handed to
    // TTlsServerContext directly.
    TPki()
    {
        Ca.WriteCert(CaFile);
        Server.WriteCert(Dir.File("server.pem"));
        Server.WriteKey(Dir.File("server.key"));
    }
    // Static, like OtherHostSpec, because the member initializers above call it while the object
    // is still under construction.
    static TCertSpec Validity(long from, long to)
    {
        TCertSpec want = TCertSpec::Localhost();
        want.ValidFromSeconds = from;
        want.ValidToSeconds = to;
        return want;
    }
    static TCertSpec OtherHostSpec()
    {
        TCertSpec want;
        want.CommonName = "other.test";
        want.DnsNames = {"other.test"};
        return want;
    }
};

// The certificates are made at the first call and shared from then on, so a run that filters these
// tests out does not pay for them. Initialization of a local static is thread-safe.
const TPki& Pki()
{
    static const TPki pki;
    return pki;
}

// Reads one request (up to its empty line) from the plain socket.
std::string ReadHeader(int fd)
{
    // Reading a byte at a time leaves whatever follows the empty line in the socket. The scripted
    // proxy relies on this, since it goes on to a TLS handshake on the same descriptor. On end of
    // stream or an error the partial text is returned.
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1)
        got += c;
    return got;
}

// Same contract inside TLS: an empty read ends the loop and what has arrived is returned. A client
// that finishes the handshake but sends nothing gives "", which the certificate test takes to mean
// that no request went out.
std::string ReadHeader(TTlsServerSide& tls)
{
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
        const std::string some = tls.ReadSome(1);
        if (some.empty())
            break;
        got += some;
    }
    return got;
}

// What a server thread saw, read by the test once the thread has ended.
struct TSaw {
    std::mutex Lock;
    std::vector<std::string> Requests;
    void Add(const std::string& r)
    {
        std::lock_guard<std::mutex> guard(Lock);
        Requests.push_back(r);
    }
};

// One nginx serves the whole suite, while googletest builds a new fixture, and so a new client and
// document stream, for each test. The trusted authorities and the resolver are static state of
// TWSocket and outlive a test, so SetUp and TearDown have to set and undo them.
class Https : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TNginxOptions options;
        options.CertFile = Pki().Dir.File("server.pem");
        options.KeyFile = Pki().Dir.File("server.key");
        Nginx = std::make_unique<TNginx>(options);
        Nginx->WriteFile("small.html", TextPageOfSize(1234));
        // 3 << 20 is 3145728 bytes. A TLS record holds at most 16384 bytes of plaintext, so this
        // document needs at least 192 of them and tests reassembly, which the small page hardly
        // does.
        Nginx->WriteRandomFile("data.bin", 3 << 20, 7);
    }
    // Stops nginx here and not at static destruction: the object behind Pki() is built after this
    // pointer and so destroyed before it, and nginx's certificate files lie in its directory.
    static void TearDownTestSuite() { Nginx.reset(); }

    void SetUp() override
    {
        TWSocket::AddTrustedCaFile(Pki().CaFile);
        Cli.ResponseStream = &Doc;
        Cli.Timeout = 10;
    }
    void TearDown() override
    {
        TWSocket::ClearTrustedCaFiles();
        // A test that installs a resolver does not remove it itself. Left in place, it would
        // answer the name lookups of the next test.
        TWSocket::SetResolver(nullptr);
    }

    // The expected bytes come from the file nginx serves, so the tests keep no second copy of the
    // contents.
    static std::string Served(const std::string& path) { return ReadTestFile(Nginx->DocRoot() + path); }
    // Built from pointer and length, because the random document may contain zero bytes at which a
    // C string would end.
    std::string Document() { return std::string(static_cast<const char*>(Doc.Memory()), Doc.Size()); }

    // Get, and the failure it raised ("" when it raised none).
    std::string GetFailure()
    {
        try {
            Cli.Get();
        } catch (const EHttpException& e) {
            // Code and message are joined so that one comparison checks both: code 407 with "Proxy
            // Authentication Required" gives "407 Proxy Authentication Required". Other exception
            // types pass through and fail the test.
            return std::to_string(e.Code) + " " + e.Message;
        }
        return "";
    }

    static std::unique_ptr<TNginx> Nginx;
    THttpCli Cli;
    TMemoryStream Doc;
};
std::unique_ptr<TNginx> Https::Nginx;

// ---- Direct --------------------------------------------------------------------------

TEST_F(Https, FetchesDocumentsByteForByte)
{
    const std::string tls = std::to_string(Nginx->TlsPort());
    const struct {
        std::string Url;
        const char* Served;
    } cases[] = {
        {Nginx->HttpsUrl("/data.bin"), "/data.bin"},
        {"HTTPS://127.0.0.1:" + tls + "/small.html", "/small.html"}, // the scheme in any case
        {"HtTpS://localhost:" + tls + "/small.html", "/small.html"}, // checked by name
        {Nginx->HttpsUrl("/redirect/relative/small.html"), "/small.html"}, // stays on TLS
        {Nginx->HttpsUrl("/empty"), "/empty"},
    };
    for (const auto& c : cases) {
        // One client and one stream serve all the cases, so the stream is emptied first to keep an
        // earlier document out of the comparison.
        Doc.Clear();
        Cli.URL = c.Url;
        EXPECT_EQ(GetFailure(), "") << c.Url;
        EXPECT_EQ(Cli.StatusCode, 200) << c.Url;
        // Compared inside EXPECT_TRUE so that a mismatch reports the URL and the size; EXPECT_EQ
        // would print both documents, megabytes of binary data.
        EXPECT_TRUE(Document() == Served(c.Served)) << c.Url << ": " << Doc.Size() << " bytes";
    }
    // What nginx received was an ordinary HTTP/1.0 request.
    EXPECT_NE(Nginx->AccessLog().find("\"GET /data.bin HTTP/1.0\" 200"), std::string::npos) << Nginx->AccessLog();
}

TEST_F(Https, KeptConnectionsServeTheSameOriginUnderTheSameTrust)
{
    Cli.KeepAlive = true;
    // Fetches the small page, checks it and returns whether this request went over a connection
    // kept from an earlier one. The calls below depend on their order, since each leaves behind
    // the connection the next may take up.
    const auto fetch = [&](const std::string& url) {
        Doc.Clear();
        Cli.URL = url;
        EXPECT_EQ(GetFailure(), "") << url;
        EXPECT_TRUE(Document() == Served("/small.html")) << url;
        return Cli.ConnectionReused;
    };
    // Same server, port and path as HttpsUrl gives, but under another host name. The certificate
    // was checked for the first name, so that connection must not serve this one.
    const std::string byName = "https://localhost:" + std::to_string(Nginx->TlsPort()) + "/small.html";
    EXPECT_FALSE(fetch(Nginx->HttpsUrl("/small.html")));
    EXPECT_TRUE(fetch(Nginx->HttpsUrl("/small.html")));
    EXPECT_FALSE(fetch(byName)) << "another host name is another origin";
    EXPECT_TRUE(fetch(byName));
    // The authorities change: a connection verified under the old ones is
    // not taken up again.
    TWSocket::ClearTrustedCaFiles();
    // The very same file goes back in, and still the next fetch must connect anew: a change of the
    // list is what counts, not whether its contents differ in the end.
    TWSocket::AddTrustedCaFile(Pki().CaFile);
    EXPECT_FALSE(fetch(byName));
    EXPECT_TRUE(fetch(byName));
    // With KeepAlive set the client speaks HTTP/1.1; the first test, which leaves it alone, finds
    // HTTP/1.0 in the log.
    EXPECT_NE(Nginx->AccessLog().find("\"GET /small.html HTTP/1.1\" 200"), std::string::npos);
}

TEST_F(Https, RefusesCertificatesWithTheReason)
{
    // Each row has a single defect, so the error number and text can be pinned exactly. The last
    // row presents the good Server certificate and makes the host name the defect.
    const struct {
        const char* Name;
        const TTestCert* Cert;
        const char* Host;
        int Error;
        const char* Reason;
    } cases[] = {
        {"expired", &Pki().Expired, "127.0.0.1", 12002, "Certificate has expired (Error #12002)"},
        {"self-signed", &Pki().SelfSigned, "127.0.0.1", 12004, "Untrusted certificate: self-signed (Error #12004)"},
        {"unknown issuer", &Pki().UnknownIssuer, "127.0.0.1", 12005,
         "Untrusted certificate: unknown issuer (Error #12005)"},
        {"wrong host", &Pki().OtherHost, "127.0.0.1", 12006,
         "Certificate does not match the host name (Error #12006)"},
        {"wrong host by name", &Pki().Server, "secure.test", 12006,
         "Certificate does not match the host name (Error #12006)"},
    };
    // The last case names a host the certificate does not carry; a resolver
    // of our own sends it to loopback without asking anyone.
    TWSocket::SetResolver([](const std::string& host, std::string& address) {
        address = host == "secure.test" ? "127.0.0.1" : host;
        return 0;
    });
    for (const auto& c : cases) {
        const TTlsServerContext context(*c.Cert);
        // Set by the server's handler and read after the inner block, whose end destroys the
        // server. Checking it inside the block could miss a request that arrives late.
        bool sawRequest = false;
        {
            TLoopbackServer server("127.0.0.1", [&](int fd) {
                TTlsServerSide tls(context, fd);
                // The outcome of Accept is not asserted, because the server's side may or may not
                // complete when the client refuses. What matters is that not one byte of a request
                // follows.
                if (tls.Accept())
                    sawRequest = !ReadHeader(tls).empty();
            });
            ASSERT_TRUE(server.Listening());
            Doc.Clear();
            Cli.URL = std::string("https://") + c.Host + ":" + server.Port() + "/secret.html";
            // No HTTP answer exists here; the client reports its own failures with code 404 and
            // puts the TLS reason in the message.
            EXPECT_EQ(GetFailure(), std::string("404 ") + c.Reason) << c.Name;
        }
        EXPECT_EQ(Cli.ErrorCode, c.Error) << c.Name;
        EXPECT_EQ(Cli.StatusCode, 404) << c.Name;
        EXPECT_EQ(Doc.Size(), 0) << c.Name;
        EXPECT_FALSE(sawRequest) << c.Name << ": the request went out over an unverified connection";
        EXPECT_EQ(Cli.State, HttpState::Ready) << c.Name;
    }
}

TEST_F(Https, PlainServerOnAnHttpsUrlIsNoTls)
{
    // nginx's plain port answers a TLS hello with an HTTP error page.
    Cli.URL = "https://127.0.0.1:" + std::to_string(Nginx->Port()) + "/small.html";
    const std::string failure = GetFailure();
    // rfind with position 0 can match only at the start, so this is a prefix test. The message is
    // left open, as is the exact error below: any number from 12001 to 12012 counts as a TLS
    // failure.
    EXPECT_EQ(failure.rfind("404 ", 0), 0u) << failure;
    EXPECT_GE(Cli.ErrorCode, 12001) << failure;
    EXPECT_LE(Cli.ErrorCode, 12012) << failure;
    EXPECT_EQ(Doc.Size(), 0);
}

// Where an https URL goes before any connection: port 443 unless it names
// one; through a proxy, to the proxy with the origin's path only.
TEST_F(Https, TargetOfAnHttpsUrl)
{
    // Every lookup fails, so a request stops once the client has worked out its target and before
    // it connects. The fields checked below are then what it would have used.
    TWSocket::SetResolver([](const std::string&, std::string&) { return 11001; });
    const struct {
        const char* Url;
        const char* Proxy;
        const char* ServerHost;
        const char* ServerPort;
        const char* TargetHost;
        const char* RequestPath;
    } cases[] = {
        {"https://secure.test/a/b.html?x=1", "", "secure.test", "443", "secure.test", "/a/b.html?x=1"},
        {"HTTPS://secure.test", "", "secure.test", "443", "secure.test", "/"},
        {"https://secure.test:8443/x", "", "secure.test", "8443", "secure.test", "/x"},
        {"https://secure.test:80/x", "", "secure.test", "80", "secure.test", "/x"},
        {"http://plain.test/x", "", "plain.test", "80", "plain.test", "/x"},
        {"https://secure.test/x", "proxy.test:3128", "proxy.test", "3128", "secure.test", "/x"},
        {"https://secure.test", "proxy.test", "proxy.test", "8080", "secure.test", "/"},
        {"http://plain.test/x", "proxy.test:3128", "proxy.test", "3128", "plain.test", "http://plain.test/x"},
    };
    for (const auto& c : cases) {
        Cli.URL = c.Url;
        Cli.Proxy = c.Proxy;
        // A fallback for a proxy named without a port: "proxy.test" ends up at 8080, while
        // "proxy.test:3128" keeps 3128. With an empty Proxy it has no effect, and https still goes
        // to 443.
        Cli.ProxyPort = "8080";
        EXPECT_EQ(GetFailure(), "404 can't resolve hostname to IP address") << c.Url;
        EXPECT_EQ(Cli.ServerHost, c.ServerHost) << c.Url;
        EXPECT_EQ(Cli.ServerPort, c.ServerPort) << c.Url;
        EXPECT_EQ(Cli.TargetHost, c.TargetHost) << c.Url;
        EXPECT_EQ(Cli.RequestPath, c.RequestPath) << c.Url;
    }
}

// ---- Relocations ---------------------------------------------------------------------

TEST_F(Https, RelocationsCrossBetweenHttpAndHttps)
{
    // A redirect path names the scheme to go to and then the rest of the path. The third URL is
    // first sent to https with /redirect/http/small.html, which sends it back to http with
    // /small.html.
    const struct {
        std::string Url;
        std::string FinalUrl;
        const char* Served;
    } cases[] = {
        {Nginx->Url("/redirect/https/data.bin"), Nginx->HttpsUrl("/data.bin"), "/data.bin"},
        {Nginx->HttpsUrl("/redirect/http/small.html"), Nginx->Url("/small.html"), "/small.html"},
        // there and back again
        {Nginx->Url("/redirect/https/redirect/http/small.html"), Nginx->Url("/small.html"), "/small.html"},
    };
    for (const auto& c : cases) {
        Doc.Clear();
        std::vector<std::string> locations;
        Cli.OnLocationChange = [&](THttpCli* s) { locations.push_back(s->CurrentUrl); };
        Cli.URL = c.Url;
        EXPECT_EQ(GetFailure(), "") << c.Url;
        EXPECT_EQ(Cli.CurrentUrl, c.FinalUrl) << c.Url;
        // ASSERT leaves the test here, because back() on an empty vector is undefined.
        ASSERT_FALSE(locations.empty()) << c.Url;
        // CurrentUrl, read inside the event, must already hold the new address and not the one
        // being left.
        EXPECT_EQ(locations.back(), c.FinalUrl) << c.Url;
        EXPECT_TRUE(Document() == Served(c.Served)) << c.Url << ": " << Doc.Size() << " bytes";
    }
}

TEST_F(Https, RelocationToHttpsWithoutPortGoesTo443)
{
    // A plain server that sends us to https on the default port; the resolver
    // makes that port's host unknown, so that nothing connects anywhere.
    TLoopbackServer server("127.0.0.1", [](int fd) {
        ReadHeader(fd);
        WriteAll(fd, "HTTP/1.0 302 Found\r\nLocation: https://secure.test/doc.html\r\n\r\n");
    });
    ASSERT_TRUE(server.Listening());
    TWSocket::SetResolver([](const std::string& host, std::string& address) {
        if (host != "127.0.0.1")
            return 11001;
        address = host;
        return 0;
    });
    Cli.URL = "http://127.0.0.1:" + server.Port() + "/";
    EXPECT_EQ(GetFailure(), "404 can't resolve hostname to IP address");
    // After the failure these fields describe the second hop: the port 443 comes from the new
    // scheme and not from the port of the server that sent the relocation.
    EXPECT_EQ(Cli.ServerHost, "secure.test");
    EXPECT_EQ(Cli.ServerPort, "443");
    EXPECT_EQ(Cli.RequestPath, "/doc.html");
    EXPECT_EQ(Cli.CurrentUrl, "https://secure.test/doc.html");
}

// ---- Through a proxy -----------------------------------------------------------------

TEST_F(Https, TunnelsThroughTinyproxy)
{
    const struct {
        const char* Name;
        TTinyProxyOptions Options;
        std::string User, Password;
        std::string Failure;
    } cases[] = {
        {"open proxy", {}, "", "", ""},
        {"credentials given", {"user", "pw"}, "user", "pw", ""},
        {"credentials missing", {"user", "pw"}, "", "", "407 Proxy Authentication Required"},
        // tinyproxy's own answer to credentials it does not know
        {"credentials wrong", {"user", "pw"}, "user", "nope", "401 Unauthorized"},
    };
    for (const auto& c : cases) {
        TTinyProxy proxy(c.Options);
        Doc.Clear();
        Cli.Proxy = proxy.HostPort();
        // User and password are assigned in every case, also when empty; otherwise "credentials
        // missing" would still carry those of the case before it.
        Cli.ProxyUsername = c.User;
        Cli.ProxyPassword = c.Password;
        Cli.URL = Nginx->HttpsUrl("/data.bin");
        EXPECT_EQ(GetFailure(), c.Failure) << c.Name;
        if (c.Failure.empty()) {
            EXPECT_TRUE(Document() == Served("/data.bin")) << c.Name << ": " << Doc.Size() << " bytes";
            // The document would be the same over a direct connection. The proxy's log is what
            // shows that it came through the tunnel.
            EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << c.Name << "\n" << proxy.Log();
        } else {
            // Whatever body the proxy sends with its refusal must not end up in the stream meant
            // for the origin's document.
            EXPECT_EQ(Doc.Size(), 0) << c.Name;
        }
    }
    // Inside the tunnel nginx saw the path, not the absolute URL.
    EXPECT_EQ(Nginx->AccessLog().find("GET https://"), std::string::npos) << Nginx->AccessLog();
}

TEST_F(Https, RelocationsThroughTheProxy)
{
    TTinyProxy proxy;
    // The first case turns from a plain proxy request to a tunnel, the second leaves the tunnel
    // for a plain request, and the third stays on https. Each hop has to choose anew between
    // CONNECT and an absolute URL.
    const struct {
        std::string Url;
        std::string FinalUrl;
        const char* Served;
    } cases[] = {
        {Nginx->Url("/redirect/https/small.html"), Nginx->HttpsUrl("/small.html"), "/small.html"},
        {Nginx->HttpsUrl("/redirect/http/small.html"), Nginx->Url("/small.html"), "/small.html"},
        {Nginx->HttpsUrl("/redirect/relative/small.html"), Nginx->HttpsUrl("/small.html"), "/small.html"},
    };
    for (const auto& c : cases) {
        Doc.Clear();
        Cli.Proxy = proxy.HostPort();
        Cli.URL = c.Url;
        EXPECT_EQ(GetFailure(), "") << c.Url;
        EXPECT_EQ(Cli.CurrentUrl, c.FinalUrl) << c.Url;
        EXPECT_TRUE(Document() == Served(c.Served)) << c.Url << ": " << Doc.Size() << " bytes";
    }
}

// A proxy of our own that shows the CONNECT and the request inside the tunnel
// byte for byte.
TEST_F(Https, TunnelCarriesExactlyWhatItShould)
{
    const TTlsServerContext context(Pki().Server);
    // Filled by the proxy's handler and compared after the block has destroyed the proxy. If the
    // handler returns early they stay empty and the comparisons fail.
    std::string connect, inside;
    {
        TLoopbackServer proxy("127.0.0.1", [&](int fd) {
            // The CONNECT arrives in plain text; once the 200 is written, the same descriptor
            // carries TLS, with this handler playing the origin.
            connect = ReadHeader(fd);
            if (!WriteAll(fd, "HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n"))
                return;
            TTlsServerSide tls(context, fd);
            if (!tls.Accept())
                return;
            inside = ReadHeader(tls);
            tls.WriteAll("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
            tls.Shutdown();
        });
        ASSERT_TRUE(proxy.Listening());
        Cli.Proxy = "127.0.0.1:" + proxy.Port();
        Cli.ProxyUsername = "user";
        Cli.ProxyPassword = "pw";
        // Nothing needs to listen on port 4443: the name and port go to the proxy inside the
        // CONNECT. The certificate is still checked against localhost, the origin, and not against
        // the proxy's address.
        Cli.URL = "https://localhost:4443/dir/page.html?q=1";
        EXPECT_EQ(GetFailure(), "");
    }
    EXPECT_EQ(connect, "CONNECT localhost:4443 HTTP/1.0\r\n"
                       "Host: localhost:4443\r\n"
                       "User-Agent: Mozilla/3.0 (compatible)\r\n"
                       "Proxy-Authorization: Basic dXNlcjpwdw==\r\n"
                       "\r\n");
    EXPECT_EQ(inside.rfind("GET /dir/page.html?q=1 HTTP/1.0\r\n", 0), 0u) << inside;
    EXPECT_NE(inside.find("\r\nHost: localhost\r\n"), std::string::npos) << inside;
    // The proxy's credentials are the proxy's: the origin never sees them.
    EXPECT_EQ(inside.find("Proxy-Authorization"), std::string::npos) << inside;
    EXPECT_EQ(Document(), "hello");
    EXPECT_EQ(Cli.StatusCode, 200);
}

TEST_F(Https, TunnelRefusedOrBroken)
{
    // 403 and 502 reach the caller as the proxy's own status. A relocation, a malformed answer or
    // a closed connection becomes a 404 with an explanation, so the Location in the 301 is not
    // followed.
    const struct {
        const char* Name;
        const char* Answer; // nullptr: the proxy closes without a word
        const char* Failure;
    } cases[] = {
        {"forbidden", "HTTP/1.0 403 Filtered\r\n\r\n", "403 Filtered"},
        {"bad gateway", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "502 Bad Gateway"},
        {"a relocation is no tunnel", "HTTP/1.0 301 Moved\r\nLocation: http://x/\r\n\r\n",
         "404 the proxy refused the tunnel: 301 Moved"},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "404 the proxy's answer to CONNECT is not HTTP"},
        {"data before the tunnel", "HTTP/1.0 200 OK\r\n\r\nxyz",
         "404 the proxy sent data before the tunnel was open"},
        {"closed without answer", nullptr, "404 the proxy closed the connection before the tunnel was open"},
    };
    for (const auto& c : cases) {
        TLoopbackServer proxy("127.0.0.1", [&](int fd) {
            ReadHeader(fd);
            // With no answer the handler just returns after reading the CONNECT, and the
            // connection closes without a byte sent.
            if (c.Answer)
                WriteAll(fd, c.Answer);
        });
        ASSERT_TRUE(proxy.Listening());
        Doc.Clear();
        Cli.Proxy = "127.0.0.1:" + proxy.Port();
        Cli.URL = "https://localhost/x";
        EXPECT_EQ(GetFailure(), c.Failure) << c.Name;
        EXPECT_EQ(Doc.Size(), 0) << c.Name;
        // A failed tunnel must leave the client ready, as the next case uses the same one.
        EXPECT_EQ(Cli.State, HttpState::Ready) << c.Name;
    }
}

// ---- The end of a TLS stream ---------------------------------------------------------

// An HTTP/1.0 document ends with the connection. Over TLS, a connection
// that ends without close_notify may have been cut by someone on the way: the
// document counts only when the length the server declared has arrived.
TEST_F(Https, EndWithoutCloseNotifyNeedsTheDeclaredLength)
{
    enum TEnd { CloseNotify, NoCloseNotify, Reset };
    // The size has to agree with the Content-Length in withLength: a body of 100000 bytes is
    // whole, one of 5000 is short.
    const std::string body = RandomTestBytes(100000, 3);
    const std::string withLength = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::string withoutLength = "HTTP/1.0 200 OK\r\n\r\n";
    const struct {
        const char* Name;
        std::string Header;
        size_t BodyBytes;
        TEnd End;
        bool Head;
        const char* Failure;
    } cases[] = {
        {"close_notify, length", withLength, body.size(), CloseNotify, false, ""},
        {"close_notify, no length", withoutLength, body.size(), CloseNotify, false, ""},
        {"no close_notify, whole length", withLength, body.size(), NoCloseNotify, false, ""},
        {"no close_notify, short", withLength, 5000, NoCloseNotify, false,
         "404 document cut short: TLS connection closed without close_notify (Error #12011)"},
        {"no close_notify, no length", withoutLength, body.size(), NoCloseNotify, false,
         "404 document cut short: TLS connection closed without close_notify (Error #12011)"},
        {"no close_notify, in the header", "HTTP/1.0 200 OK\r\nContent-Le", 0, NoCloseNotify, false,
         "404 document cut short: TLS connection closed without close_notify (Error #12011)"},
        {"no close_notify after HEAD", withLength, 0, NoCloseNotify, true, ""},
        {"reset, short", withLength, 5000, Reset, false, "404 document cut short: Connection reset by peer (Error #10054)"},
    };
    const TTlsServerContext context(Pki().Server);
    for (const auto& c : cases) {
        {
            TLoopbackServer server("127.0.0.1", [&](int fd) {
                TTlsServerSide tls(context, fd);
                if (!tls.Accept())
                    return;
                // The text is not needed, but the request must be read: closing a socket with
                // unread data can send a reset, which would turn the other endings into the Reset
                // case.
                ReadHeader(tls);
                tls.WriteAll(c.Header + body.substr(0, c.BodyBytes));
                // Shutdown sends close_notify. NoCloseNotify takes neither branch, so the TCP
                // connection simply closes when the handler is done.
                if (c.End == CloseNotify)
                    tls.Shutdown();
                if (c.End == Reset) {
                    ::usleep(200000); // what was sent arrives before the reset
                    ResetOnClose(fd);
                }
            });
            ASSERT_TRUE(server.Listening());
            Doc.Clear();
            Cli.URL = "https://localhost:" + server.Port() + "/doc";
            try {
                // GetFailure can only do a GET, so the test calls the general request itself.
                // After HEAD the declared 100000 bytes are not expected, and the end of the header
                // completes the answer even without close_notify.
                Cli.RequestAndWait(c.Head ? THttpRequest::Head : THttpRequest::Get);
                // Getting here means nothing was raised, so the case must expect "". STREQ
                // compares the characters, where EXPECT_EQ would compare pointers.
                EXPECT_STREQ(c.Failure, "") << c.Name;
            } catch (const EHttpException& e) {
                EXPECT_EQ(std::to_string(e.Code) + " " + e.Message, c.Failure) << c.Name;
            }
        }
        if (!c.Head) {
            // Holds for the failures too: the 5000 bytes that came before the cut stay in the
            // stream, and the exception alone tells the caller that they are not the whole
            // document.
            EXPECT_EQ(Doc.Size(), static_cast<int64_t>(c.BodyBytes)) << c.Name;
        }
    }
}

// ---- IPv6 literals -------------------------------------------------------------------

TEST_F(Https, Ipv6LiteralUrls)
{
    if (!HaveIpv6Loopback())
        GTEST_SKIP() << "no ::1 on this machine";
    const TTlsServerContext context(Pki().Server); // names ::1 among its addresses
    // Runs once over plain HTTP and once over TLS; the expected document and request are the same,
    // so the checks after the block serve both.
    for (const bool tls : {false, true}) {
        std::string request;
        {
            TLoopbackServer server("::1", [&](int fd) {
                if (!tls) {
                    request = ReadHeader(fd);
                    WriteAll(fd, "HTTP/1.0 200 OK\r\n\r\nsix ok");
                    return;
                }
                TTlsServerSide side(context, fd);
                if (!side.Accept())
                    return;
                request = ReadHeader(side);
                side.WriteAll("HTTP/1.0 200 OK\r\n\r\nsix ok");
                // The answer declares no length, so close_notify is what makes it complete;
                // without it the client would report the document as cut short.
                side.Shutdown();
            });
            ASSERT_TRUE(server.Listening());
            Doc.Clear();
            Cli.URL = std::string(tls ? "https" : "http") + "://[::1]:" + server.Port() + "/six";
            EXPECT_EQ(GetFailure(), "") << Cli.URL;
        }
        // The brackets belong to the URL and the Host field; the address used to connect has none.
        EXPECT_EQ(Cli.ResolvedAddress, "::1");
        EXPECT_EQ(Document(), "six ok") << Cli.URL;
        EXPECT_EQ(request.rfind("GET /six HTTP/1.0\r\n", 0), 0u) << request;
        EXPECT_NE(request.find("\r\nHost: [::1]\r\n"), std::string::npos) << request;
    }
}

} // namespace
