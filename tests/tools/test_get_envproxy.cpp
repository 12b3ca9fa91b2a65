// tavelk-get with proxies from the environment, run as a child process with an
// environment of the test's own: which of two counting proxies of the test's
// (or none) each request reaches, with -x and --noproxy beside the variables,
// credentials from the proxy's URL, and https through tinyproxy's CONNECT to
// an nginx origin with a test authority.
#include "GetRunner.h"
#include "support/TlsTestKit.h"

#include "support/TNginx.h"
#include "support/TScriptedServer.h"
#include "support/TTempDir.h"
#include "support/TTinyProxy.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using TEnv = std::map<std::string, std::string>;

// tavelk-get with exactly these proxy variables: those the test runs with are
// taken out first.
TRunResult RunGetWithEnv(const TEnv& env, const std::vector<std::string>& args)
{
    // The child is the env utility, which changes the variables and then runs tavelk-get in its
    // own place. The test process never alters its own environment, so one run cannot leak a
    // variable into the next.
    std::vector<std::string> argv{"env"};
    // Both spellings go, since the program reads some variables in either case. Unsetting a name
    // that is not set is no error for env, so the list needs no check first.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        argv.push_back("-u");
        argv.push_back(name);
    }
    for (const auto& [name, value] : env)
        argv.push_back(name + "=" + value);
    argv.push_back(TAVELK_GET_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return TChildProcess::Run(argv, 60000);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". An empty `what` would give the length of the text plus one.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// A proxy that answers every request itself, with its own name as the
// document, and counts what reaches it; the origin answers "origin".
struct TPeers {
    // VerboseSaysWhichProxyWasTakenAndWhy sends all its runs to one set of peers, so a server must
    // go on answering after its first request.
    static TScriptedServerOptions Repeat()
    {
        TScriptedServerOptions o;
        o.RepeatLastScript = true;
        return o;
    }
    // The replies carry no Content-Length: in HTTP/1.0 the document then ends where the connection
    // closes, and what tavelk-get prints is exactly the name of the server that answered.
    TScriptedServer Origin{TScript::Respond("HTTP/1.0 200 OK\r\n\r\norigin"), Repeat()};
    TScriptedServer ProxyA{TScript::Respond("HTTP/1.0 200 OK\r\n\r\nproxy A"), Repeat()};
    TScriptedServer ProxyB{TScript::Respond("HTTP/1.0 200 OK\r\n\r\nproxy B"), Repeat()};
};

// Each case is one run against servers of its own. The printed document names the server that
// answered, the connection counts show that no other was touched, and the request line shows in
// which form the server was asked.
TEST(GetEnvProxy, EachRequestReachesTheProxyTheEnvironmentAndOptionsChoose)
{
    // "$A", "$B" and "$O" in the cases stand for the two proxies and the origin.
    const struct {
        const char* Name;
        // Values may hold marks, which are filled in just before the run; the variable names are
        // used as written.
        TEnv Env;
        std::vector<std::string> Args;
        const char* Reached; // "origin", "proxy A" or "proxy B"
    } cases[] = {
        {"http_proxy", {{"http_proxy", "http://$A"}}, {}, "proxy A"},
        {"http_proxy without a scheme", {{"http_proxy", "$A"}}, {}, "proxy A"},
        {"upper-case HTTP_PROXY ignored", {{"HTTP_PROXY", "http://$A"}}, {}, "origin"},
        {"HTTP_PROXY ignored, all_proxy taken", {{"HTTP_PROXY", "$B"}, {"all_proxy", "$A"}}, {}, "proxy A"},
        {"ALL_PROXY", {{"ALL_PROXY", "$A"}}, {}, "proxy A"},
        {"http_proxy over all_proxy", {{"all_proxy", "$B"}, {"http_proxy", "$A"}}, {}, "proxy A"},
        {"https_proxy is not for http", {{"https_proxy", "$A"}, {"HTTPS_PROXY", "$B"}}, {}, "origin"},
        {"no_proxy spares the host", {{"http_proxy", "$A"}, {"no_proxy", "other.test, 127.0.0.1"}}, {}, "origin"},
        {"NO_PROXY range", {{"http_proxy", "$A"}, {"NO_PROXY", "127.0.0.0/8"}}, {}, "origin"},
        {"no_proxy elsewhere", {{"http_proxy", "$A"}, {"no_proxy", "127.0.0.2,localhost"}}, {}, "proxy A"},
        {"no_proxy *", {{"all_proxy", "$A"}, {"no_proxy", "*"}}, {}, "origin"},
        {"-x beside http_proxy", {{"http_proxy", "$A"}}, {"-x", "$B"}, "proxy B"},
        {"-x \"\" beside http_proxy", {{"http_proxy", "$A"}}, {"-x", ""}, "origin"},
        {"no_proxy spares -x's proxy too", {{"no_proxy", "127.0.0.1"}}, {"-x", "$B"}, "origin"},
        {"--noproxy beside no_proxy", {{"http_proxy", "$A"}, {"no_proxy", "127.0.0.1"}}, {"--noproxy", "other.test"},
         "proxy A"},
        {"--noproxy sparing", {{"http_proxy", "$A"}}, {"--noproxy", "127.0.0.1"}, "origin"},
        {"--noproxy \"\" beside no_proxy", {{"http_proxy", "$A"}, {"no_proxy", "*"}}, {"--noproxy", ""}, "proxy A"},
    };
    for (const auto& c : cases) {
        // New servers for each case: the counts below can then be compared with 0 and 1, and
        // Request(0) is sure to belong to this run.
        TPeers peers;
        auto fill = [&](std::string s) {
            // The first element spells out the pair type because the braced ones after it cannot
            // be deduced. The inner loop ends because an address put in holds no mark itself.
            for (const auto& [mark, server] : {std::pair<std::string, TScriptedServer*>{"$A", &peers.ProxyA},
                                               {"$B", &peers.ProxyB}, {"$O", &peers.Origin}})
                for (size_t at; (at = s.find(mark)) != std::string::npos;)
                    s.replace(at, mark.size(), server->HostPort());
            return s;
        };
        TEnv env;
        for (const auto& [name, value] : c.Env)
            env[name] = fill(value);
        std::vector<std::string> args;
        for (const std::string& a : c.Args)
            args.push_back(fill(a));
        // The URL follows the options, so an option's value, even the empty one of -x "", is
        // already paired with its option.
        args.push_back(peers.Origin.Url("/doc"));
        const TRunResult r = RunGetWithEnv(env, args);
        EXPECT_EQ(r.ExitCode, 0) << c.Name << ": " << r.Err;
        EXPECT_EQ(r.Out, c.Reached) << c.Name;
        // A std::string, so that the comparisons below look at the characters; two const char*
        // would be compared by address.
        const std::string reached = c.Reached;
        // The document alone would not reveal a connection opened to another server and then
        // dropped, so all three are counted.
        EXPECT_EQ(peers.Origin.ConnectionCount(), reached == "origin" ? 1u : 0u) << c.Name;
        EXPECT_EQ(peers.ProxyA.ConnectionCount(), reached == "proxy A" ? 1u : 0u) << c.Name;
        EXPECT_EQ(peers.ProxyB.ConnectionCount(), reached == "proxy B" ? 1u : 0u) << c.Name;
        // A proxy is asked for the whole URL; the origin for its path.
        TScriptedServer& server = reached == "origin" ? peers.Origin : reached == "proxy A" ? peers.ProxyA : peers.ProxyB;
        const std::string target = reached == "origin" ? "/doc" : peers.Origin.Url("/doc");
        // rfind with position 0 matches only at the start, which makes this a prefix test. "
        // HTTP/1." closes the target, so "/doc" does not pass for "/document", while the minor
        // version stays open.
        EXPECT_EQ(server.Request(0).rfind("GET " + target + " HTTP/1.", 0), 0u) << c.Name << ": " << server.Request(0);
    }
}

// The proxy answers 200 at once and never asks for credentials, so the field has to be in the
// first request, unprompted.
TEST(GetEnvProxy, CredentialsInTheProxysUrlReachTheProxy)
{
    const struct {
        const char* Name;
        const char* UserInfo;
        std::vector<std::string> Args;
        // The whole line with its CR LF, so that a value with something added after the expected
        // text does not match.
        const char* Field; // "": none
    } cases[] = {
        // ann:secret
        {"user and password", "ann:secret@", {}, "Proxy-Authorization: Basic YW5uOnNlY3JldA==\r\n"},
        // a@b:p:w% after decoding
        {"percent-decoded", "a%40b:p%3aw%25@", {}, "Proxy-Authorization: Basic YUBiOnA6dyU=\r\n"},
        // The URL's over -U's, as in curl.
        {"over -U", "ann:secret@", {"-U", "pat:other"}, "Proxy-Authorization: Basic YW5uOnNlY3JldA==\r\n"},
        // pat:other
        {"-U alone", "", {"-U", "pat:other"}, "Proxy-Authorization: Basic cGF0Om90aGVy\r\n"},
        {"none", "", {}, ""},
    };
    for (const auto& c : cases) {
        TPeers peers;
        std::vector<std::string> args = c.Args;
        args.push_back(peers.Origin.Url("/doc"));
        const TRunResult r
            = RunGetWithEnv({{"http_proxy", "http://" + std::string(c.UserInfo) + peers.ProxyA.HostPort() + "/"}}, args);
        EXPECT_EQ(r.ExitCode, 0) << c.Name << ": " << r.Err;
        EXPECT_EQ(r.Out, "proxy A") << c.Name;
        const std::string request = peers.ProxyA.Request(0);
        // An empty Field has a branch of its own because find("") succeeds in any text. That
        // branch looks for the bare field name, so a field with any value at all would fail it.
        if (*c.Field)
            EXPECT_NE(request.find(c.Field), std::string::npos) << c.Name << ": " << request;
        else
            EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos) << c.Name << ": " << request;
        EXPECT_EQ(peers.Origin.ConnectionCount(), 0u) << c.Name;
    }
}

// The same bad proxy is given in two ways: from the environment it fails the transfer with status
// 1, with -x it is refused with status 2. Neither may fall back to a direct connection, hence the
// origin is counted as well.
TEST(GetEnvProxy, AProxySchemeOtherThanHttpFailsTheTransferAndReachesNobody)
{
    for (const char* scheme : {"socks5://", "https://"}) {
        TPeers peers;
        const TRunResult r
            = RunGetWithEnv({{"http_proxy", scheme + peers.ProxyA.HostPort()}}, {peers.Origin.Url("/doc")});
        EXPECT_EQ(r.ExitCode, 1) << scheme;
        EXPECT_EQ(r.Err, "tavelk-get: proxy '" + std::string(scheme) + peers.ProxyA.HostPort() + "': the scheme " + scheme +
                             " is not supported (only HTTP proxies: HOST[:PORT] or http://HOST[:PORT])\n")
            << scheme;
        EXPECT_EQ(r.Out, "") << scheme;
        EXPECT_EQ(peers.ProxyA.ConnectionCount() + peers.Origin.ConnectionCount(), 0u) << scheme;
        // On the command line it is a usage error.
        const TRunResult x = RunGetWithEnv({}, {"-x", scheme + peers.ProxyA.HostPort(), peers.Origin.Url("/doc")});
        EXPECT_EQ(x.ExitCode, 2) << scheme;
        // The peers are those of the run above and the counts add up, so this zero covers both
        // runs.
        EXPECT_EQ(peers.ProxyA.ConnectionCount() + peers.Origin.ConnectionCount(), 0u) << scheme;
    }
}

TEST(GetEnvProxy, VerboseSaysWhichProxyWasTakenAndWhy)
{
    // One set of peers serves all the cases, as only the messages are checked here and not who was
    // connected to.
    TPeers peers;
    const std::string a = "http://" + peers.ProxyA.HostPort();
    const std::string url = peers.Origin.Url("/doc");
    const struct {
        TEnv Env;
        std::vector<std::string> Args;
        // A std::string, since some lines contain the proxy's address, which is known only at run
        // time. The no_proxy setting appears in two cases because each case looks for a single
        // line.
        std::string Line;
    } cases[] = {
        {{{"http_proxy", a}}, {}, "* Uses proxy env variable http_proxy == '" + a + "'\n"},
        {{{"ALL_PROXY", a}}, {}, "* Uses proxy env variable ALL_PROXY == '" + a + "'\n"},
        {{{"HTTP_PROXY", a}}, {}, "* HTTP_PROXY ignored: for http URLs only http_proxy, in lower case, is read\n"},
        {{{"http_proxy", a}, {"no_proxy", "127.0.0.1"}}, {}, "* Uses proxy env variable no_proxy == '127.0.0.1'\n"},
        {{{"http_proxy", a}, {"no_proxy", "127.0.0.1"}}, {}, "* Host '127.0.0.1' matches no_proxy '127.0.0.1': no proxy\n"},
        {{{"http_proxy", a}}, {"--noproxy", "*"}, "* Host '127.0.0.1' matches --noproxy '*': no proxy\n"},
        {{{"http_proxy", a}}, {"-x", ""}, "* --proxy \"\": no proxy (the environment is not read)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.Args;
        args.push_back("-v");
        args.push_back(url);
        const TRunResult r = RunGetWithEnv(c.Env, args);
        EXPECT_EQ(r.ExitCode, 0) << c.Line << r.Err;
        // A search and not a comparison, because -v writes other lines too. The line's own newline
        // is part of the search, so its end is checked as well.
        EXPECT_NE(r.Err.find(c.Line), std::string::npos) << c.Line << "\n" << r.Err;
    }
}

// https: the CONNECT goes to the proxy https_proxy names, never to
// http_proxy's; the document comes whole from the origin through the tunnel.
class GetEnvProxyHttps : public ::testing::Test {
protected:
    // Runs once for the suite, and the order matters: the directory comes before the files in it,
    // the authority before the certificate it signs, and the PEM files before the nginx that is
    // given their paths.
    static void SetUpTestSuite()
    {
        Dir = std::make_unique<TTempDir>("get-envproxy");
        Ca = std::make_unique<TTestCert>(TCertSpec::Authority("Tavelk Test CA"));
        Server = std::make_unique<TTestCert>(TCertSpec::Localhost(), Ca.get());
        // Only the authority's certificate is written out: --cacert needs no key, and signing is
        // done in memory through the pointer to Ca.
        Ca->WriteCert(Dir->File("ca.pem"));
        Server->WriteCert(Dir->File("cert.pem"));
        Server->WriteKey(Dir->File("key.pem"));
        TNginxOptions options;
        options.CertFile = Dir->File("cert.pem");
        options.KeyFile = Dir->File("key.pem");
        Nginx = std::make_unique<TNginx>(options);
        Nginx->WriteFile("small.html", TextPageOfSize(1234));
        Proxy = std::make_unique<TTinyProxy>();
        // A second proxy that demands a user and password, apart from the open one so that their
        // logs tell which of them was used.
        Guarded = std::make_unique<TTinyProxy>(TTinyProxyOptions{"ann", "s3cret"});
    }
    // Takes things down in the reverse order, so that nginx and the proxies are gone before the
    // directory with the certificate and key. Left to static destruction, this would wait until
    // the program exits.
    static void TearDownTestSuite()
    {
        Guarded.reset();
        Proxy.reset();
        Nginx.reset();
        Server.reset();
        Ca.reset();
        Dir.reset();
    }
    static std::unique_ptr<TTempDir> Dir;
    static std::unique_ptr<TTestCert> Ca;
    static std::unique_ptr<TTestCert> Server;
    static std::unique_ptr<TNginx> Nginx;
    static std::unique_ptr<TTinyProxy> Proxy;
    static std::unique_ptr<TTinyProxy> Guarded;
};
// The definitions that the static members need; the pointers are null until SetUpTestSuite has
// run.
std::unique_ptr<TTempDir> GetEnvProxyHttps::Dir;
std::unique_ptr<TTestCert> GetEnvProxyHttps::Ca;
std::unique_ptr<TTestCert> GetEnvProxyHttps::Server;
std::unique_ptr<TNginx> GetEnvProxyHttps::Nginx;
std::unique_ptr<TTinyProxy> GetEnvProxyHttps::Proxy;
std::unique_ptr<TTinyProxy> GetEnvProxyHttps::Guarded;

TEST_F(GetEnvProxyHttps, HttpsProxyCarriesTheTunnelAndNoProxySparesIt)
{
    const std::string served = ReadTestFile(Nginx->DocRoot() + "/small.html");
    // %33 is the digit 3, so the guarded proxy accepts this password only if tavelk-get decodes it
    // first.
    const std::string guarded = "http://ann:s%33cret@" + Guarded->HostPort();
    const struct {
        const char* Name;
        TEnv Env;
        // When this and GuardedTunnel are both false, the document has to come straight from
        // nginx.
        bool Tunnel;              // through Proxy
        bool GuardedTunnel;       // through Guarded
    } cases[] = {
        {"https_proxy", {{"https_proxy", Proxy->Url()}}, true, false},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", Proxy->HostPort()}}, true, false},
        {"all_proxy", {{"all_proxy", Proxy->Url()}}, true, false},
        {"credentials in https_proxy", {{"https_proxy", guarded}}, false, true},
        {"no_proxy spares it", {{"https_proxy", Proxy->Url()}, {"no_proxy", "localhost,127.0.0.1"}}, false, false},
        {"http_proxy is not for https", {{"http_proxy", Proxy->Url()}}, false, false},
    };
    for (const auto& c : cases) {
        TScriptedServer trap(TScript::Respond("HTTP/1.0 502 Bad Gateway\r\n\r\n"));
        TEnv env = c.Env;
        // A case with an http_proxy of its own keeps it. There Proxy plays the part of the trap:
        // Tunnel is false, so a CONNECT in its log fails the case.
        if (!env.count("http_proxy"))
            env["http_proxy"] = trap.Url(); // must never be asked for an https URL
        // Both proxies live as long as the suite and their logs keep growing, so only what this
        // run adds may count. The checks ask for more than before, not for an exact number, so it
        // does not matter how often one tunnel mentions the word.
        const size_t before = Count(Proxy->Log(), "CONNECT"), guardedBefore = Count(Guarded->Log(), "CONNECT");
        const TRunResult r = RunGetWithEnv(env, {"--cacert", Dir->File("ca.pem"), Nginx->HttpsUrl("/small.html")});
        EXPECT_EQ(r.ExitCode, 0) << c.Name << ": " << r.Err;
        // EXPECT_TRUE on the comparison keeps the page itself out of a failure message, which
        // gives the size instead.
        EXPECT_TRUE(r.Out == served) << c.Name << ": " << r.Out.size() << " bytes";
        EXPECT_EQ(Count(Proxy->Log(), "CONNECT") > before, c.Tunnel) << c.Name << "\n" << Proxy->Log();
        EXPECT_EQ(Count(Guarded->Log(), "CONNECT") > guardedBefore, c.GuardedTunnel) << c.Name << "\n" << Guarded->Log();
        EXPECT_EQ(trap.ConnectionCount(), 0u) << c.Name;
    }
}

// Without the credentials the guarded proxy refuses the tunnel: the case
// above passes because they reached it.
TEST_F(GetEnvProxyHttps, TheGuardedProxyRefusesATunnelWithoutCredentials)
{
    const TRunResult r = RunGetWithEnv({{"https_proxy", Guarded->Url()}}, {"--cacert", Dir->File("ca.pem"), Nginx->HttpsUrl("/small.html")});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "tavelk-get: Proxy Authentication Required\n");
    // Whatever page the proxy sends with its refusal must not be printed as if it were the
    // document.
    EXPECT_EQ(r.Out, "");
}

} // namespace
