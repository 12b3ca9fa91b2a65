// The tinyproxy fixture: a request through it reaches the nginx fixture and
// comes back unchanged, as a client of an HTTP/1.0 proxy sends it and as curl
// does; hosts other than loopback names are refused before any lookup; with
// credentials set, only an authorised request passes.
#include "support/LoopbackNet.h"
#include "support/TChildProcess.h"
#include "support/TNginx.h"
#include "support/TRawClient.h"
#include "support/TTinyProxy.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

namespace {

TRunResult CurlVia(const std::string& proxy, std::vector<std::string> args)
{
    std::vector<std::string> argv = {"curl", "-q", "--silent", "--show-error", "--max-time", "20", "-x", proxy};
    argv.insert(argv.end(), args.begin(), args.end());
    return TChildProcess::Run(argv, 30000);
}

} // namespace

class TinyProxyTest : public ::testing::Test {
protected:
    TNginx Nginx;
    TTinyProxy Proxy;
};

TEST_F(TinyProxyTest, ForwardsToNginxByteIdentical)
{
    const std::string data = RandomTestBytes(2 << 20, 21);
    Nginx.WriteFile("data.bin", data);
    const TRunResult curl = CurlVia(Proxy.Url(), {"--http1.0", Nginx.Url("/data.bin")});
    EXPECT_EQ(curl.ExitCode, 0) << curl.Err;
    EXPECT_TRUE(curl.Out == data) << curl.Out.size() << " bytes";
    EXPECT_NE(Nginx.AccessLog().find("GET /data.bin HTTP/1.0"), std::string::npos);
}

TEST_F(TinyProxyTest, TakesAnAbsoluteUrlFromAnHttp10Client)
{
    Nginx.WriteFile("page.html", TextPageOfSize(1234));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const std::string target = "http://" + host + ":" + std::to_string(Nginx.Port()) + "/page.html";
        const TRawResponse raw = HttpExchange(Proxy.Port(), "GET " + target + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(raw.Status, 200) << raw.Header;
        EXPECT_NE(raw.Field("Via").find("tinyproxy"), std::string::npos) << raw.Header;
        EXPECT_EQ(raw.Body, TextPageOfSize(1234));
    }
}

TEST_F(TinyProxyTest, PassesRedirectsAndNotFoundThrough)
{
    const TRawResponse moved = HttpExchange(
        Proxy.Port(), "GET " + Nginx.Url("/redirect/302/x.html") + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(moved.Status, 302);
    EXPECT_EQ(moved.Field("Location"), Nginx.Url("/x.html"));
    const TRawResponse missing = HttpExchange(Proxy.Port(), "GET " + Nginx.Url("/x.html") + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(missing.Status, 404);
}

TEST_F(TinyProxyTest, RefusesHostsOutsideTheLoopbackNames)
{
    // 127.0.0.2 is loopback too, so nothing could leave the machine even if
    // the filter failed; it is simply not on the list.
    const TRawResponse raw = HttpExchange(Proxy.Port(), "GET http://127.0.0.2:" + std::to_string(Nginx.Port())
                                                            + "/empty HTTP/1.0\r\n\r\n");
    EXPECT_EQ(raw.Status, 403) << raw.Header;
    EXPECT_EQ(Nginx.AccessLog(), "");
}

TEST(TinyProxy, WithCredentialsOnlyAuthorisedRequestsPass)
{
    TNginx nginx;
    nginx.WriteFile("secret.txt", "behind the proxy\n");
    TTinyProxy proxy({"tester", "s3cret"});
    const std::string request = "GET " + nginx.Url("/secret.txt") + " HTTP/1.0\r\n";
    EXPECT_EQ(HttpExchange(proxy.Port(), request + "\r\n").Status, 407);
    // "tester:s3cret" in Base64.
    const TRawResponse ok = HttpExchange(proxy.Port(), request + "Proxy-Authorization: Basic dGVzdGVyOnMzY3JldA==\r\n\r\n");
    EXPECT_EQ(ok.Status, 200);
    EXPECT_EQ(ok.Body, "behind the proxy\n");
    const TRunResult curl = CurlVia(proxy.Url(), {"--proxy-user", "tester:s3cret", nginx.Url("/secret.txt")});
    EXPECT_EQ(curl.ExitCode, 0) << curl.Err;
    EXPECT_EQ(curl.Out, "behind the proxy\n");
}

TEST(TinyProxy, StopsCompletely)
{
    TTinyProxy proxy;
    const std::uint16_t port = proxy.Port();
    const pid_t pid = proxy.Pid();
    proxy.Stop();
    EXPECT_EQ(TRawClient::ConnectError("127.0.0.1", port), ECONNREFUSED);
    EXPECT_FALSE(ProcessListensOn(pid, port));
}
