// How THttpCli's requests fail, end to end on loopback: refused connects,
// names that do not resolve, a busy component, nothing to post, and the time
// limit of a request that gets no answer or whose lookup hangs.
#include "THttpCli.h"

#include "Application.h"
#include "RequestFixture.h"
#include "support/TClosedPort.h"
#include "support/TScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// ---- Failures on the connection path --------------------------------------------

TEST_F(Request, RefusedConnectionFailsWith10061)
{
    TClosedPort closed;
    Cli.URL = closed.Url("/");
    // No server answers here, so the 404 is the component's own status for a failed request. Run()
    // returns it and StatusCode holds it, while the socket's error number goes to ErrorCode and
    // RequestDone.
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "Connection refused (Error #10061)");
    EXPECT_EQ(Cli.ReasonPhrase, Message);
    EXPECT_EQ(Cli.ErrorCode, 10061);
    EXPECT_EQ(Cli.StatusCode, 404);
    EXPECT_TRUE(Events("DocEnd").empty());
    EXPECT_EQ(Events("StateChange Ready").size(), 1u);
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 10061"});
    // The second SetReadyMessage finds Ready already.
    for (int i = 0; i < 5; ++i)
        Application::ProcessMessages();
    // A request ends exactly once: pumping more messages after Run() has returned must raise
    // neither a second Ready nor a second RequestDone.
    EXPECT_EQ(Events("StateChange Ready").size(), 1u);
    EXPECT_EQ(Events("RequestDone").size(), 1u);
}

TEST_F(Request, UnknownHostFailsWith11001WithoutAskingANameServer)
{
    // With an empty name table the lookup fails inside the test's own resolver, so the result does
    // not depend on the machine's network.
    ResolveTestNames({});
    Cli.URL = "http://nohost.test/x";
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "can't resolve hostname to IP address");
    EXPECT_EQ(Cli.ErrorCode, 11001);
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 11001"});
    EXPECT_EQ(Cli.ResolvedAddress, "");
}

TEST_F(Request, NamedHostIsResolvedThroughTheResolver)
{
    // The script speaks HTTP/1.0 without a length, so the body "named" ends where the server
    // closes.
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nnamed"));
    ResolveTestNames({{"named.test", "127.0.0.1"}});
    Cli.URL = "http://named.test:" + std::to_string(server.Port()) + "/";
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "named");
    EXPECT_EQ(Cli.ResolvedAddress, "127.0.0.1");
    ASSERT_TRUE(server.WaitDone());
    // The pattern has the CRLF right after the name, so it also requires that the Host line leaves
    // out the port, although the URL names one.
    EXPECT_NE(server.Request(0).find("Host: named.test\r\n"), std::string::npos);
}

TEST_F(Request, PortThatConnectCannotUseFailsAsAnInvalidArgument)
{
    // 99999 is beyond 65535, the largest TCP port. Setting the URL does not fail; the error comes
    // out as the result of the request, through the same path as a refused connection.
    Cli.URL = "http://127.0.0.1:99999/";
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "can't connect: Invalid argument (Error #10022)");
    EXPECT_EQ(Cli.ErrorCode, 10022);
    EXPECT_EQ(Cli.State, HttpState::Ready);
}

TEST_F(Request, BusyComponentRefusesASecondRequestAndChangesNothing)
{
    TScript script;
    // The 200 ms pause holds the answer back, so the first request is still running when the
    // second one is tried.
    script.ReadHeader().Pause(200).Send("HTTP/1.0 200 OK\r\n\r\nfirst").Close();
    TScriptedServer server(script);
    Cli.URL = server.Url("/first");
    Cli.StartRequest(THttpRequest::Get);
    // Taken before URL changes: URL may be set during a request, but CurrentUrl must keep
    // describing the running one, both after the assignment and after the refused start.
    const std::string url = Cli.CurrentUrl;
    Cli.URL = server.Url("/second");
    try {
        Cli.StartRequest(THttpRequest::Head);
        FAIL() << "no exception";
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.Code, 1);
        EXPECT_STREQ(e.what(), "HTTP component is busy");
    }
    EXPECT_EQ(Cli.RequestType, THttpRequest::Get);
    EXPECT_EQ(Cli.CurrentUrl, url);
    // The running request goes on undisturbed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // StartRequest returns at once, so the test has to pump the messages itself. The ten second
    // bound turns a request that never ends into a failed Document() check instead of a hang.
    while (Events("RequestDone").empty() && std::chrono::steady_clock::now() < until) {
        Application::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Document(), "first");
}

TEST_F(Request, PostWithoutAStreamHasNothingToPost)
{
    Cli.URL = "http://127.0.0.1:1/";
    try {
        // The missing stream is noticed before anything starts. The empty log below proves that
        // not even a state change took place, so nothing has to be undone and the component can
        // take the next request.
        Cli.StartRequest(THttpRequest::Post);
        FAIL() << "no exception";
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.Code, 2);
        EXPECT_STREQ(e.what(), "HTTP component has nothing to post");
    }
    EXPECT_EQ(Cli.State, HttpState::Ready);
    EXPECT_EQ(Cli.RequestType, THttpRequest::NoRequest);
    EXPECT_TRUE(Log.empty());
}

// ---- Sound forms: what the component adds so that no request goes wrong ----------

TEST_F(Request, TimeLimitEndsARequestThatGetsNoAnswer)
{
    TScript script;
    // The server reads the request and then stays silent for 10 s, far longer than the limit of 1
    // s, so the end cannot come from the server closing.
    script.ReadHeader().HoldOpen(10000);
    TScriptedServer server(script);
    Cli.URL = server.Url("/");
    Cli.Timeout = 1;
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "Connection timed out (Error #10060)");
    EXPECT_EQ(Cli.ErrorCode, 10060);
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 10060"});
    ASSERT_TRUE(server.WaitDone());
    // The time limit has to close the socket as well as report the error; ClientClosed shows that
    // the server saw the component's side go first.
    EXPECT_TRUE(server.Connections()[0].ClientClosed);
}

TEST_F(Request, TimeLimitEndsARequestWhoseLookupHangs)
{
    // The name does resolve, but only after 1800 ms, while the limit is 1 s. The request ends at
    // about 1000 ms and the answer arrives some 800 ms later.
    ResolveTestNames({{"slow.test", "127.0.0.1"}}, 1800);
    Cli.URL = "http://slow.test:1/";
    Cli.Timeout = 1;
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "Connection timed out (Error #10060)");
    // The late answer is dropped: no connect follows.
    const size_t events = Log.size();
    // Watching for 1500 ms after the failure reaches about 2500 ms from the start, well past the
    // late answer at 1800 ms. A connect begun by that answer would add events to the log.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        Application::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Log.size(), events) << testing::PrintToString(Log);
    EXPECT_EQ(Cli.State, HttpState::Ready);
}

TEST_F(Request, TimeLimitCountsFromTheLastProgress)
{
    // Five pieces 300 ms apart: longer than the limit in all, never idle that long.
    TScript script;
    // The response is 23 bytes long: 15 for the status line, 4 for the two line ends and 4 for
    // "slow". Cut into pieces of 5 bytes it makes 5, 5, 5, 5 and 3, so the last one leaves about
    // 1200 ms after the first.
    script.ReadHeader().SendInPieces("HTTP/1.0 200 OK\r\n\r\nslow", 5, 300).Close();
    TScriptedServer server(script);
    Cli.URL = server.Url("/");
    Cli.Timeout = 1;
    EXPECT_EQ(Run(), 0) << Message;
    EXPECT_EQ(Document(), "slow");
}

TEST_F(Request, LookupThatCannotStartLeavesTheComponentReady)
{
    Cli.URL = "";
    // A lookup that cannot even start is reported by an exception from the call itself, not by a
    // 404 result as with a name that is not found.
    EXPECT_THROW(Cli.Get(), ESocketException);
    // The state must be put back on the way out of the exception, or the next StartRequest would
    // throw "HTTP component is busy".
    EXPECT_EQ(Cli.State, HttpState::Ready);
    // Not refused as busy: the next request runs.
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nnext"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "next");
}

} // namespace
