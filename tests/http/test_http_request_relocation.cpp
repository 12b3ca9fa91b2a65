// THttpCli's relocations end to end against scripted loopback servers: where
// a Location leads (another path, server or host, through a proxy), their
// limit, and the locations that are refused or never followed.
#include "THttpCli.h"

#include "RequestFixture.h"
#include "support/TScriptedServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// ---- Relocations --------------------------------------------------------------

TEST_F(Request, RelocationFollowsARelativeLocationAndKeepsOneRequest)
{
    TScriptedServer server({TScript::Respond("HTTP/1.0 302 Found\r\nLocation: b.htm?x=1\r\n\r\nmoved"),
                            TScript::Respond("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfinal")});
    Cli.URL = server.Url("/dir/a.htm");
    EXPECT_EQ(Run(), 0);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Request(1), "GET /dir/b.htm?x=1 HTTP/1.0\r\n" + DefaultFields + "Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(Document(), "final");
    EXPECT_EQ(Cli.CurrentUrl, server.Url("/dir/b.htm?x=1"));
    EXPECT_EQ(Cli.DocumentName, "a.htm") << "named after the URL asked for";
    // The header lines of both responses are kept, one behind the other: the list belongs to the
    // request, not to a single connection.
    EXPECT_EQ(Cli.ResponseHeader,
              (Strings{"HTTP/1.0 302 Found", "Location: b.htm?x=1", "HTTP/1.0 200 OK", "Content-Type: text/plain"}));
    const Strings from = LogFrom("HeaderEnd");
    ASSERT_GE(from.size(), 3u);
    // LocationChange comes after the old header has ended and before the new host is looked up, so
    // a handler sees the new address and can still change what will be sent.
    EXPECT_EQ(Strings(from.begin(), from.begin() + 3),
              (Strings{"HeaderEnd", "LocationChange " + server.Url("/dir/b.htm?x=1"), "StateChange ResolvingHost"}));
    EXPECT_EQ(Events("DocBegin").size(), 1u) << "the relocation's body is dropped";
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 0"});
}

TEST_F(Request, RelocationToAnotherServerUsesItsPortAndHost)
{
    // This server has to exist before the first one, whose Location is built from its port.
    TScriptedServer second(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nthere"));
    // A 201 with a Location is followed just as a 302 is.
    TScriptedServer first(TScript::Respond("HTTP/1.0 201 Created\r\nLocation: http://localhost:"
                                           + std::to_string(second.Port()) + "/new\r\n\r\n"));
    Cli.URL = first.Url("/old");
    EXPECT_EQ(Run(), 0);
    ASSERT_TRUE(second.WaitDone());
    EXPECT_EQ(second.Request(0), "GET /new HTTP/1.0\r\n" + DefaultFields + "Host: localhost\r\n\r\n");
    EXPECT_EQ(Document(), "there");
    EXPECT_EQ(Cli.CurrentUrl, "http://localhost:" + std::to_string(second.Port()) + "/new");
    EXPECT_EQ(Cli.ServerHost, "localhost");
    EXPECT_EQ(Cli.ServerPort, std::to_string(second.Port()));
}

TEST_F(Request, RelocationToAnotherHostWithoutPortGoesToPort80)
{
    ResolveTestNames({}); // other.test is unknown: the restart fails at its lookup
    TScriptedServer server(TScript::Respond("HTTP/1.0 301 Moved\r\nLocation: http://other.test/x\r\n\r\n"));
    Cli.URL = server.Url("/");
    std::string at;
    // The target properties are read inside the event, so they must be set together before the
    // restart. The location names no port, so the port becomes 80 and does not stay that of the
    // server that sent it.
    Cli.OnLocationChange = [&](THttpCli* s) {
        at = s->ServerHost + " " + s->ServerPort + " " + s->TargetHost + " " + s->RequestPath + " " + s->CurrentUrl;
    };
    // A failed lookup is reported as 404 too, so Message and ErrorCode are what tell it from a
    // server's own 404 answer.
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(at, "other.test 80 other.test /x http://other.test/x");
    EXPECT_EQ(Message, "can't resolve hostname to IP address");
    EXPECT_EQ(Cli.ErrorCode, 11001);
}

TEST_F(Request, RelocationsThroughAProxyKeepTheProxyAndTheLocationsPort)
{
    // The scripted server plays the proxy: every request comes to it.
    TScriptedServer proxy({TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /b.htm\r\n\r\n"),
                           TScript::Respond("HTTP/1.0 302 Found\r\nLocation: http://second.test:9090/c/d\r\n\r\n"),
                           TScript::Respond("HTTP/1.0 302 Found\r\nLocation: e.htm\r\n\r\n"),
                           TScript::Respond("HTTP/1.0 200 OK\r\n\r\nproxied")});
    Cli.Proxy = proxy.Host();
    Cli.ProxyPort = std::to_string(proxy.Port());
    Cli.URL = "http://origin.test:8080/dir/a.htm";
    EXPECT_EQ(Run(), 0);
    ASSERT_TRUE(proxy.WaitDone());
    EXPECT_EQ(proxy.Failures(), "");
    // The URL in the request line and the Host field of each hop. "/b.htm" keeps the origin's port
    // 8080, the absolute location brings its own host and 9090, and "e.htm" replaces the "d" of
    // /c/d on that host.
    const std::string lines[][2] = {{"http://origin.test:8080/dir/a.htm", "origin.test"},
                                    {"http://origin.test:8080/b.htm", "origin.test"},
                                    {"http://second.test:9090/c/d", "second.test"},
                                    {"http://second.test:9090/c/e.htm", "second.test"}};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(proxy.Request(i), "GET " + lines[i][0] + " HTTP/1.0\r\n" + DefaultFields + "Host: " + lines[i][1]
                                        + "\r\n\r\n");
    EXPECT_EQ(Document(), "proxied");
    // ServerHost and ServerPort say where the component connects, so they stay with the proxy
    // while CurrentUrl moves on.
    EXPECT_EQ(Cli.ServerHost, proxy.Host());
    EXPECT_EQ(Cli.ServerPort, std::to_string(proxy.Port()));
    EXPECT_EQ(Cli.CurrentUrl, "http://second.test:9090/c/e.htm");
}

TEST_F(Request, EmptyLocationIsIgnored)
{
    // With nothing but blanks there is no target, so the 302 is treated as an ordinary response:
    // its body is the document and one connection is made.
    TScriptedServer server(TScript::Respond("HTTP/1.0 302 Found\r\nLocation:   \r\n\r\nstay"));
    Cli.URL = server.Url("/here");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "stay");
    EXPECT_EQ(Cli.CurrentUrl, server.Url("/here"));
    EXPECT_TRUE(Events("LocationChange").empty());
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST_F(Request, TwentyRelocationsAreFollowed)
{
    std::vector<TScript> scripts;
    // Twenty locations, /hop0 to /hop19, use up the limit exactly; the 21st script answers the
    // last hop.
    for (int i = 0; i < 20; ++i)
        scripts.push_back(TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /hop" + std::to_string(i) + "\r\n\r\n"));
    scripts.push_back(TScript::Respond("HTTP/1.0 200 OK\r\n\r\narrived"));
    TScriptedServer server(scripts);
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "arrived");
    EXPECT_EQ(Events("LocationChange").size(), 20u);
}

TEST_F(Request, RelocationLoopFailsAtTheTwentyFirst)
{
    TScriptedServerOptions options;
    // The last script answers each further connection too, so the loop has no end but the client's
    // limit.
    options.RepeatLastScript = true;
    TScriptedServer server(TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /loop\r\n\r\n"), options);
    Cli.URL = server.Url("/loop");
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "HTTP relocation limit exceeded: more than 20 relocations");
    EXPECT_EQ(Events("LocationChange").size(), 20u);
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 0"});
    // The first request and 20 relocations make 21 connections. The 21st response brings the
    // location that fails, and that one raises no LocationChange.
    ASSERT_TRUE(server.WaitForConnections(21));
    EXPECT_EQ(server.ConnectionCount(), 21u);
}

TEST_F(Request, MaxRelocationsSetsTheLimit)
{
    // A limit of 0 fails at the first Location, after one connection; a limit of 2 allows two
    // relocations and so three connections. The server is made anew for each limit, so that its
    // count starts at zero.
    for (const int limit : {0, 2}) {
        TScriptedServerOptions options;
        options.RepeatLastScript = true;
        TScriptedServer server(TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /loop\r\n\r\n"), options);
        Cli.MaxRelocations = limit;
        Cli.URL = server.Url("/loop");
        EXPECT_EQ(Run(), 404) << limit;
        EXPECT_EQ(Message, "HTTP relocation limit exceeded: more than " + std::to_string(limit) + " relocations");
        ASSERT_TRUE(server.WaitForConnections(static_cast<size_t>(limit) + 1)) << limit;
        EXPECT_EQ(server.ConnectionCount(), static_cast<size_t>(limit) + 1) << limit;
    }
}

// ---- Locations that are refused or never followed ---------------------------

TEST_F(Request, LocationOfAFailingResponseDoesNotRelocateTheNextRequest)
{
    // The 404 closes before the header ends; its location field, read from the
    // same piece, leaves a relocation that is never made.
    TScriptedServer server({TScript::Respond("HTTP/1.0 404 Not Found\r\nLocation: /elsewhere\r\n"),
                            TScript::Respond("HTTP/1.0 200 OK\r\n\r\nhere")});
    Cli.URL = server.Url("/a");
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "here");
    // A relocation left over from the 404 would show here as an event, and below as a third
    // connection, made to /elsewhere.
    EXPECT_TRUE(Events("LocationChange").empty());
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST_F(Request, LocationWithAQueryStraightAfterTheHostGoesToThatHost)
{
    TScriptedServer second(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nthere"));
    TScriptedServer first(
        TScript::Respond("HTTP/1.0 302 Found\r\nLocation: http://localhost:" + std::to_string(second.Port()) + "?x=1\r\n\r\n"));
    Cli.URL = first.Url("/");
    EXPECT_EQ(Run(), 0) << Message;
    ASSERT_TRUE(second.WaitDone());
    // The question mark ends host and port as a slash would; otherwise "?x=1" would be read as
    // part of the port. The path is empty, so a slash is put before the query.
    EXPECT_EQ(second.Request(0), "GET /?x=1 HTTP/1.0\r\n" + DefaultFields + "Host: localhost\r\n\r\n");
    EXPECT_EQ(Document(), "there");
}

struct RefusedLocationCase {
    const char* location;
    const char* scheme;
};

void PrintTo(const RefusedLocationCase& c, std::ostream* os) { *os << c.location; }

class RefusedLocation : public Request, public testing::WithParamInterface<RefusedLocationCase> {};

TEST_P(RefusedLocation, EndsTheRequestWithTheReasonAndFetchesNothing)
{
    const RefusedLocationCase& c = GetParam();
    TScriptedServerOptions options;
    options.RepeatLastScript = true; // a request that went on would be seen
    TScriptedServer server(TScript::Respond(std::string("HTTP/1.0 302 Found\r\nLocation: ") + c.location + "\r\n\r\n"),
                           options);
    Cli.URL = server.Url("/here");
    // A refused location fails the request and does not fall back to treating the 302 as a
    // document. The code is 404 with ErrorCode 0, and CurrentUrl keeps the address that was
    // answered.
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, std::string("HTTP relocation refused: the location's scheme \"") + c.scheme
                           + "\" is neither http nor https");
    EXPECT_EQ(Cli.ErrorCode, 0);
    EXPECT_EQ(Cli.CurrentUrl, server.Url("/here"));
    EXPECT_TRUE(Events("LocationChange").empty());
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 0"});
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

// What stands before the first colon is taken for the scheme. So "localhost:8080/x" is refused
// with the scheme "localhost" and not followed as a host with a port.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedLocation,
                         testing::Values(RefusedLocationCase{"mailto:someone@127.0.0.1", "mailto"},
                                         RefusedLocationCase{"javascript:alert(1)", "javascript"},
                                         RefusedLocationCase{"ftp://127.0.0.1/file", "ftp"},
                                         RefusedLocationCase{"localhost:8080/x", "localhost"}));

TEST_F(Request, ControlByteFoundWhenARelocatedHeaderIsWrittenEndsTheRequestAs404)
{
    // Refused at the start a request raises code 5; found later there is no
    // caller to raise it to, so the request ends as a local failure.
    TScriptedServer server({TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n"),
                            TScript().HoldOpen(5000)});
    Cli.URL = server.Url("/a");
    // Agent was fine when the request began, so the check at its start passed. Changed here, the
    // LF can be found no earlier than when the second header is written.
    Cli.OnLocationChange = [](THttpCli* s) { s->Agent = "x\ny"; };
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "HTTP request refused: Agent holds a control character");
    EXPECT_EQ(Cli.ErrorCode, 0);
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 0"});
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Request(1), "") << "nothing of the refused header is sent";
}

TEST_F(Request, LocationWithAControlByteFailsTheRequest)
{
    // This CR has no LF behind it, so it does not end the line but stays in the location's value.
    // Passed on, it would put a control byte into the next request line.
    TScriptedServer server(TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /a\rX-Injected: 1\r\n\r\n"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "HTTP relocation refused: the location holds a control character");
    EXPECT_TRUE(Events("LocationChange").empty());
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

} // namespace
