// THttpCli's request path end to end, against loopback servers that the tests
// script byte by byte: the request header and posted data as the server
// receives them, the cutting of received bytes into lines, the response
// header's status and fields, header-less documents, relocations, every
// failure with its fields, the time limit, and the order of the events that a
// caller sees. A probe without network covers the target of a request start
// and the relocation rows.
#include "THttpCli.h"

#include "Application.h"
#include "Exception.h"
#include "HttpHelpers.h"
#include "support/TClosedPort.h"
#include "support/TScriptedServer.h"
#include "support/TestData.h"
#include "Timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* StateName(HttpState s)
{
    static const char* const names[] = {"Ready",   "NotConnected",   "Connected",    "ResolvingHost",
                                        "HostResolved", "AwaitingHeader", "AwaitingBody", "Aborting"};
    return names[static_cast<int>(s)];
}

// What every request header of a component with its default settings holds
// between the request line and the Host field.
const std::string DefaultFields = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                                  "User-Agent: Mozilla/3.0 (compatible)\r\n";

// A resolver for names under .test, so that no query leaves the machine.
void ResolveTestNames(std::map<std::string, std::string> known, int sleepMs = 0)
{
    TWSocket::SetResolver([known, sleepMs](const std::string& host, std::string& address) {
        if (sleepMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        const auto it = known.find(host);
        if (it == known.end())
            return 11001;
        address = it->second;
        return 0;
    });
}

// A component with every event written to a log, a memory stream for the
// document and a time limit that ends a broken test instead of hanging it.
class Request : public testing::Test {
protected:
    void SetUp() override
    {
        Cli.ResponseStream = &Doc;
        Cli.Timeout = 10;
        Attach(Cli);
    }

    void TearDown() override { TWSocket::SetResolver(nullptr); }

    void Attach(THttpCli& cli)
    {
        cli.OnStateChange = [this](THttpCli* s) { Log.push_back(std::string("StateChange ") + StateName(s->State)); };
        cli.OnSessionConnected = [this](THttpCli*) { Log.push_back("SessionConnected"); };
        cli.OnRequestHeaderBegin = [this](THttpCli*) { Log.push_back("RequestHeaderBegin"); };
        cli.OnRequestHeaderEnd = [this](THttpCli*) { Log.push_back("RequestHeaderEnd"); };
        cli.OnSendBegin = [this](THttpCli*) { Log.push_back("SendBegin"); };
        cli.OnSendData = [this](THttpCli*, const void*, int len) { Log.push_back("SendData " + std::to_string(len)); };
        cli.OnSendEnd = [this](THttpCli*) { Log.push_back("SendEnd"); };
        cli.OnHeaderBegin = [this](THttpCli*) { Log.push_back("HeaderBegin"); };
        cli.OnHeaderData = [this](THttpCli* s) { Log.push_back("HeaderData " + s->ResponseHeader.back()); };
        cli.OnHeaderEnd = [this](THttpCli*) { Log.push_back("HeaderEnd"); };
        cli.OnDocBegin = [this](THttpCli*) { Log.push_back("DocBegin"); };
        cli.OnDocData = [this](THttpCli*, const void*, int len) { Log.push_back("DocData " + std::to_string(len)); };
        cli.OnDocEnd = [this](THttpCli*) { Log.push_back("DocEnd"); };
        cli.OnLocationChange = [this](THttpCli* s) { Log.push_back("LocationChange " + s->CurrentUrl); };
        cli.OnCookie = [this](THttpCli*, const std::string& data, bool&) { Log.push_back("Cookie " + data); };
        cli.OnRequestDone = [this](THttpCli*, THttpRequest, uint16_t e) {
            Log.push_back("RequestDone " + std::to_string(e));
        };
    }

    // Runs the request to its end; the code of the EHttpException it raised, or 0.
    int Run(THttpRequest kind = THttpRequest::Get)
    {
        try {
            Cli.RequestAndWait(kind);
            Log.push_back("Return");
            return 0;
        } catch (const EHttpException& e) {
            Log.push_back("Raise " + std::to_string(e.Code));
            Message = e.Message;
            return e.Code;
        }
    }

    std::string Document() { return std::string(Doc.Memory(), static_cast<size_t>(Doc.Size())); }

    // The log entries that begin with prefix.
    std::vector<std::string> Events(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& e : Log)
            if (e.rfind(prefix, 0) == 0)
                out.push_back(e);
        return out;
    }

    // The log from the first entry that begins with prefix.
    std::vector<std::string> LogFrom(const std::string& prefix) const
    {
        for (size_t i = 0; i < Log.size(); ++i)
            if (Log[i].rfind(prefix, 0) == 0)
                return {Log.begin() + static_cast<long>(i), Log.end()};
        return {};
    }

    THttpCli Cli;
    TMemoryStream Doc;
    std::vector<std::string> Log;
    std::string Message;
};

using Strings = std::vector<std::string>;

// ---- A plain GET, and the order of what its caller sees ---------------------

TEST_F(Request, GetSendsTheFiveLineHeaderAndDeliversTheDocument)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello\r\nworld"));
    Cli.URL = server.Url("/dir/page.htm");
    EXPECT_EQ(Run(), 0);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), "");
    EXPECT_EQ(server.Request(0), "GET /dir/page.htm HTTP/1.0\r\n" + DefaultFields + "Host: 127.0.0.1\r\n\r\n");

    EXPECT_EQ(Document(), "hello\r\nworld");
    EXPECT_EQ(Cli.StatusCode, 200);
    EXPECT_EQ(Cli.ReasonPhrase, "OK");
    EXPECT_EQ(Cli.ContentType, "text/plain");
    EXPECT_EQ(Cli.ContentLength, -1);
    EXPECT_EQ(Cli.ReceivedCount, 12);
    EXPECT_EQ(Cli.ErrorCode, 0);
    EXPECT_EQ(Cli.DocumentName, "page.htm");
    EXPECT_EQ(Cli.ResolvedAddress, "127.0.0.1");
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK", "Content-Type: text/plain"}));
    EXPECT_EQ(Cli.State, HttpState::Ready);
    EXPECT_FALSE(Cli.SessionActive);

    const Strings start = {"StateChange NotConnected", "StateChange ResolvingHost", "StateChange HostResolved",
                           "StateChange Connected",    "SessionConnected",          "StateChange AwaitingHeader",
                           "RequestHeaderBegin",       "RequestHeaderEnd"};
    ASSERT_GE(Log.size(), start.size());
    EXPECT_EQ(Strings(Log.begin(), Log.begin() + static_cast<long>(start.size())), start);
    // The document's blocks may come in any number of reads; what follows them does not.
    EXPECT_EQ(LogFrom("HeaderBegin").front(), "HeaderBegin");
    EXPECT_EQ(Events("HeaderData"), (Strings{"HeaderData HTTP/1.0 200 OK", "HeaderData Content-Type: text/plain"}));
    const Strings end = {"DocEnd", "StateChange Ready", "RequestDone 0", "Return"};
    EXPECT_EQ(Strings(Log.end() - 4, Log.end()), end) << testing::PrintToString(Log);
    EXPECT_EQ(LogFrom("HeaderEnd")[0], "HeaderEnd");
    const Strings afterHeader = LogFrom("StateChange AwaitingBody");
    ASSERT_GE(afterHeader.size(), 3u);
    EXPECT_EQ(afterHeader[1], "HeaderEnd");
    EXPECT_EQ(afterHeader[2], "DocBegin");
}

TEST_F(Request, StartRequestReturnsAtOnceAndOnRequestDoneEndsIt)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nasync"));
    Cli.URL = server.Url("/");
    bool done = false;
    Cli.OnRequestDone = [&](THttpCli*, THttpRequest rq, uint16_t) {
        EXPECT_EQ(rq, THttpRequest::Get);
        done = true;
    };
    Cli.StartRequest(THttpRequest::Get);
    EXPECT_NE(Cli.State, HttpState::Ready);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < until) {
        Application::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(Document(), "async");
}

TEST_F(Request, MultiThreadedWaitPumpsThroughTheSocket)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nmt"));
    Cli.SetMultiThreaded(true);
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "mt");
    EXPECT_EQ(Strings(Log.end() - 3, Log.end()), (Strings{"StateChange Ready", "RequestDone 0", "Return"}));
}

TEST_F(Request, HeadAndSecondRequestOnTheSameComponent)
{
    TScriptedServer server({TScript::Respond("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n"),
                            TScript::Respond("HTTP/1.0 200 OK\r\n\r\nsecond")});
    Cli.URL = server.Url("/h");
    EXPECT_EQ(Run(THttpRequest::Head), 0);
    EXPECT_EQ(Cli.ContentLength, 5);
    EXPECT_EQ(Document(), "");
    EXPECT_TRUE(Events("DocEnd").empty()) << "no block, no OnDocEnd";
    EXPECT_EQ(Run(THttpRequest::Get), 0);
    EXPECT_EQ(Cli.ContentLength, -1) << "reset when a request starts";
    EXPECT_EQ(Document(), "second");
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK"}));
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Request(0).substr(0, 19), "HEAD /h HTTP/1.0\r\nA");
    EXPECT_EQ(server.Request(1).substr(0, 18), "GET /h HTTP/1.0\r\nA");
}

// ---- A synchronous request started inside an event -------------------------

// Ends the test process when a wait never returns, so that a hang shows as a
// failure of this test instead of holding the run until its time-out.
class TWatchdog {
public:
    explicit TWatchdog(int ms)
        : FTimer([] {
              std::fprintf(stderr, "a synchronous request never returned\n");
              std::fflush(stderr);
              std::_Exit(1);
          })
    {
        FTimer.Start(ms);
    }

private:
    TTimer FTimer;
};

struct NestedCase {
    const char* why;
    bool outerWaits;   // the outer request runs through Get; otherwise StartRequest
    bool fromRequestDone; // the inner Get runs from OnRequestDone; otherwise from OnStateChange at Ready
};

void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.why; }

class NestedGet : public Request, public testing::WithParamInterface<NestedCase> {};

TEST_P(NestedGet, EndsWhenItsOwnRequestEnds)
{
    const NestedCase& c = GetParam();
    TWatchdog watchdog(20000);
    TScriptedServer server({TScript::Respond("HTTP/1.0 200 OK\r\n\r\nouter"),
                            TScript::Respond("HTTP/1.0 200 OK\r\n\r\ninner")});
    Cli.URL = server.Url("/outer");
    int innerGets = 0;
    std::string innerDocument;
    const auto inner = [&] {
        if (innerGets > 0)
            return; // the inner request's own events
        ++innerGets;
        Log.push_back("InnerGet");
        TMemoryStream doc;
        Cli.ResponseStream = &doc;
        Cli.URL = server.Url("/inner");
        Cli.Get();
        innerDocument.assign(doc.Memory(), static_cast<size_t>(doc.Size()));
        Cli.ResponseStream = &Doc;
        Log.push_back("InnerReturn");
    };
    const auto done = Cli.OnRequestDone;
    Cli.OnRequestDone = [&, done](THttpCli* s, THttpRequest rq, uint16_t e) {
        done(s, rq, e);
        if (c.fromRequestDone)
            inner();
    };
    const auto stateChange = Cli.OnStateChange;
    Cli.OnStateChange = [&, stateChange](THttpCli* s) {
        stateChange(s);
        if (!c.fromRequestDone && s->State == HttpState::Ready)
            inner();
    };

    if (c.outerWaits) {
        EXPECT_EQ(Run(), 0) << Message;
    } else {
        Cli.StartRequest(THttpRequest::Get);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Events("InnerReturn").empty() && std::chrono::steady_clock::now() < until) {
            Application::ProcessMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(innerGets, 1);
    EXPECT_EQ(Document(), "outer");
    EXPECT_EQ(innerDocument, "inner");
    EXPECT_EQ(Events("InnerReturn").size(), 1u);
    // Each request reports its end once, and the inner one returns only after its own.
    EXPECT_EQ(Events("RequestDone").size(), 2u) << testing::PrintToString(Log);
    const Strings fromInner = LogFrom("InnerGet");
    ASSERT_FALSE(fromInner.empty());
    const auto innerDone = std::find(fromInner.begin(), fromInner.end(), "RequestDone 0");
    const auto innerReturn = std::find(fromInner.begin(), fromInner.end(), "InnerReturn");
    EXPECT_LT(innerDone, innerReturn) << testing::PrintToString(Log);
    if (c.outerWaits) {
        EXPECT_EQ(Log.back(), "Return");
    }
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NestedGet,
    testing::Values(NestedCase{"Get inside OnStateChange at Ready of a Get", true, false},
                    NestedCase{"Get inside OnRequestDone of a Get", true, true},
                    NestedCase{"Get inside OnStateChange at Ready of a started request", false, false},
                    NestedCase{"Get inside OnRequestDone of a started request", false, true}));

// ---- Handlers that replace themselves or destroy the component ---------------

TEST_F(Request, HandlersMayReplaceThemselvesWhileTheyRun)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nbody"));
    Cli.URL = server.Url("/");
    // Each handler drops itself first, then reads what it captured: the
    // component must be running a copy, not the handler it just replaced.
    const std::string tag(64, 'h'); // too long for a function's own small buffer
    std::vector<std::string> seen;
    Cli.OnHeaderData = [&, tag](THttpCli* s) {
        s->OnHeaderData = nullptr;
        seen.push_back("HeaderData " + tag.substr(0, 1));
    };
    Cli.OnDocData = [&, tag](THttpCli* s, const void*, int) {
        s->OnDocData = nullptr;
        seen.push_back("DocData " + tag.substr(0, 1));
    };
    Cli.OnStateChange = [&, tag](THttpCli* s) {
        s->OnStateChange = nullptr;
        seen.push_back("StateChange " + tag.substr(0, 1));
    };
    Cli.OnRequestDone = [&, tag](THttpCli* s, THttpRequest, uint16_t) {
        s->OnRequestDone = nullptr;
        seen.push_back("RequestDone " + tag.substr(0, 1));
    };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(seen, (Strings{"StateChange h", "HeaderData h", "DocData h", "RequestDone h"}));
    EXPECT_EQ(Document(), "body");
}

TEST(RequestDestroyed, ComponentDestroyedInsideOnRequestDone)
{
    for (const bool waits : {false, true}) {
        TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nbody"));
        TMemoryStream doc;
        auto cli = std::make_unique<THttpCli>();
        cli->Timeout = 10;
        cli->ResponseStream = &doc;
        cli->URL = server.Url("/");
        bool destroyed = false;
        const std::string tag(64, 'd');
        std::string seen;
        cli->OnRequestDone = [&, tag](THttpCli*, THttpRequest, uint16_t) {
            cli.reset();
            destroyed = true;
            seen = tag.substr(0, 1); // read after the component, and its handler, are gone
        };
        if (waits) {
            cli->Get(); // returns although its component is gone
        } else {
            cli->StartRequest(THttpRequest::Get);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!destroyed && std::chrono::steady_clock::now() < until) {
                Application::ProcessMessages();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        EXPECT_TRUE(destroyed) << waits;
        EXPECT_EQ(cli, nullptr);
        EXPECT_EQ(seen, "d");
        EXPECT_EQ(std::string(doc.Memory(), static_cast<size_t>(doc.Size())), "body");
        // Nothing of the gone component runs afterwards.
        for (int i = 0; i < 5; ++i)
            Application::ProcessMessages();
    }
}

// ---- The request header ----------------------------------------------------
// Which fields a header holds is read without a connection
// (test_http_request_header); here, that the lines go out byte for byte,
// each through OnCommand, and the posted data behind them.

struct HeaderCase {
    const char* why;
    THttpRequest kind;
    std::function<void(THttpCli&, const TScriptedServer&)> setup;
    std::function<std::string(const TScriptedServer&)> expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.why; }

class RequestHeader : public Request, public testing::WithParamInterface<HeaderCase> {};

TEST_P(RequestHeader, IsSentByteForByte)
{
    const HeaderCase& c = GetParam();
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    TMemoryStream post;
    post.Write("a=1&b=2", 7);
    post.SetPosition(0);
    Cli.PostStream = &post;
    Cli.URL = server.Url("/p");
    c.setup(Cli, server);
    EXPECT_EQ(Run(c.kind), 0) << Message;
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Request(0), c.expected(server)) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeader,
    testing::Values(
        HeaderCase{"every field, in its order, through a proxy", THttpRequest::Post,
                   [](THttpCli& cli, const TScriptedServer& server) {
                       cli.Proxy = server.HostPort();
                       cli.URL = "http://user:pw@origin.test:8080/x?y=1";
                       cli.Sender = "me@here";
                       cli.Reference = "http://ref/";
                       cli.NoCache = true;
                       cli.ModifiedSince = 37382; // a whole day: midnight still counts
                       cli.ProxyUsername = "pu";
                       cli.ProxyPassword = "pp";
                       cli.Cookie = "id=7";
                       cli.ContentRangeBegin = "100";
                   },
                   [](const TScriptedServer&) {
                       return std::string("POST http://origin.test:8080/x?y=1 HTTP/1.0\r\n"
                                          "From: me@here\r\n"
                                          "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                                          "Referer: http://ref/\r\n"
                                          "Content-Type: application/x-www-form-urlencoded\r\n"
                                          "User-Agent: Mozilla/3.0 (compatible)\r\n"
                                          "Host: origin.test\r\n"
                                          "Pragma: no-cache\r\n"
                                          "Content-Length: 7\r\n"
                                          "If-Modified-Since: Mon, 06 May 2002 00:00:00 GMT\r\n"
                                          "Authorization: Basic dXNlcjpwdw==\r\n"
                                          "Proxy-Authorization: Basic cHU6cHA=\r\n"
                                          "Cookie: id=7\r\n"
                                          "Range: bytes=100-\r\n"
                                          "\r\n"
                                          "a=1&b=2");
                   }},
        HeaderCase{"OnCommand rewrites lines; an emptied one still ends", THttpRequest::Get,
                   [](THttpCli& cli, const TScriptedServer&) {
                       cli.OnCommand = [](THttpCli*, std::string& s) {
                           if (s.rfind("GET ", 0) == 0)
                               s = "GET /rewritten HTTP/1.0";
                           else if (s.rfind("Accept: ", 0) == 0)
                               s.clear();
                       };
                   },
                   [](const TScriptedServer&) {
                       // A server takes the emptied line for the end of the header.
                       return "GET /rewritten HTTP/1.0\r\n\r\n" + DefaultFields.substr(DefaultFields.find("User"))
                           + "Host: 127.0.0.1\r\n\r\n";
                   }}));

TEST_F(Request, RangeIsSentOnceAndAcceptRangesCleared)
{
    TScriptedServer server({TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"), TScript::Respond("HTTP/1.0 200 OK\r\n\r\n")});
    Cli.URL = server.Url("/r");
    Cli.ContentRangeBegin = "5";
    Cli.AcceptRanges = "bytes";
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.ContentRangeBegin, "");
    EXPECT_EQ(Cli.AcceptRanges, "");
    EXPECT_EQ(Run(), 0);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_NE(server.Request(0).find("Range: bytes=5-\r\n"), std::string::npos);
    EXPECT_EQ(server.Request(1).find("Range:"), std::string::npos);
}

TEST_F(Request, CommandHandlerThatFillsTheLastLineTurnsItIntoAField)
{
    const std::string expected = "GET /c HTTP/1.0\r\n" + DefaultFields + "Host: 127.0.0.1\r\nX-Extra: 1\r\n";
    TScript script;
    script.ReadBytes(expected.size()).Send("HTTP/1.0 200 OK\r\n\r\n").Close();
    TScriptedServer server(script);
    Cli.URL = server.Url("/c");
    Cli.OnCommand = [](THttpCli*, std::string& s) {
        if (s.empty())
            s = "X-Extra: 1";
    };
    EXPECT_EQ(Run(), 0);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Request(0), expected);
}

// ---- Posted data -------------------------------------------------------------

TEST_F(Request, PostSendsTwentyThousandBytesInChunksOf8193)
{
    const std::string data = RandomTestBytes(20000, 3);
    TScript script;
    script.ReadHeader().ReadBytes(20000).Send("HTTP/1.0 200 OK\r\n\r\nthanks").Close();
    TScriptedServer server(script);
    TMemoryStream post;
    post.Write(data.data(), static_cast<int64_t>(data.size()));
    post.SetPosition(0);
    Cli.PostStream = &post;
    Cli.URL = server.Url("/post");
    EXPECT_EQ(Run(THttpRequest::Post), 0);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), "");

    const std::string header = "POST /post HTTP/1.0\r\n" + DefaultFields.substr(0, DefaultFields.find("User"))
        + "Content-Type: application/x-www-form-urlencoded\r\n" + DefaultFields.substr(DefaultFields.find("User"))
        + "Host: 127.0.0.1\r\nContent-Length: 20000\r\n\r\n";
    EXPECT_EQ(server.Request(0), header + data);
    EXPECT_EQ(Cli.SentCount, 20000);
    EXPECT_EQ(Events("Send"), (Strings{"SendBegin", "SendData 8193", "SendData 8193", "SendData 3614", "SendEnd"}));
    EXPECT_EQ(Document(), "thanks");
}

TEST_F(Request, PostOfAnEmptyStreamSendsLengthZeroAndNoData)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    TMemoryStream post;
    Cli.PostStream = &post;
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(THttpRequest::Post), 0);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_NE(server.Request(0).find("Content-Length: 0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(Events("Send"), (Strings{"SendBegin", "SendEnd"}));
    EXPECT_EQ(Cli.SentCount, 0);
}

// A POST that the server moves elsewhere: by 307 and 308 it is repeated with
// its body from where the stream stood when the request began; by any other status it
// goes on as a GET, as browsers do. Either way the next request is complete
// and the request ends as soon as the server has answered it.
struct PostMovedCase {
    int status;
    bool repeated;
};

void PrintTo(const PostMovedCase& c, std::ostream* os) { *os << c.status; }

class PostMoved : public Request, public testing::WithParamInterface<PostMovedCase> {};

TEST_P(PostMoved, IsRepeatedOrFollowedAsAGet)
{
    const PostMovedCase& c = GetParam();
    const std::string body = "a=1&b=2";
    TScript moved;
    moved.ReadHeader().ReadBytes(body.size()).Send("HTTP/1.0 " + std::to_string(c.status)
                                                    + " Moved\r\nLocation: /next\r\n\r\n").Close();
    // A second move of the same kind: a GET stays a GET, a repeated POST is repeated again.
    TScript movedAgain;
    movedAgain.ReadHeader();
    if (c.repeated)
        movedAgain.ReadBytes(body.size());
    movedAgain.Send("HTTP/1.0 " + std::to_string(c.status) + " Moved\r\nLocation: /next\r\n\r\n").Close();
    TScript next;
    next.ReadHeader();
    if (c.repeated)
        next.ReadBytes(body.size());
    next.Send("HTTP/1.0 200 OK\r\n\r\ndone").Close();
    TScriptedServer server({moved, movedAgain, next});
    TMemoryStream post;
    post.Write(body.data(), static_cast<int64_t>(body.size()));
    post.SetPosition(0);
    Cli.PostStream = &post;
    Cli.Timeout = 3;
    Cli.URL = server.Url("/form");
    EXPECT_EQ(Run(THttpRequest::Post), 0) << Message;
    EXPECT_EQ(Document(), "done");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), "");
    ASSERT_EQ(server.ConnectionCount(), 3u);
    const std::string postHeader = "POST /PATH HTTP/1.0\r\n" + DefaultFields.substr(0, DefaultFields.find("User"))
        + "Content-Type: application/x-www-form-urlencoded\r\n" + DefaultFields.substr(DefaultFields.find("User"))
        + "Host: 127.0.0.1\r\nContent-Length: 7\r\n\r\n";
    const auto post_to = [&](const std::string& path) {
        std::string h = postHeader;
        h.replace(h.find("/PATH"), 5, path);
        return h + body;
    };
    EXPECT_EQ(server.Request(0), post_to("/form"));
    if (c.repeated) {
        EXPECT_EQ(server.Request(1), post_to("/next"));
        EXPECT_EQ(server.Request(2), post_to("/next"));
    } else {
        const std::string get = "GET /next HTTP/1.0\r\n" + DefaultFields + "Host: 127.0.0.1\r\n\r\n";
        EXPECT_EQ(server.Request(1), get);
        EXPECT_EQ(server.Request(2), get);
    }
    EXPECT_EQ(Cli.RequestType, THttpRequest::Post) << "the caller's kind, as OnRequestDone reports it";
}

INSTANTIATE_TEST_SUITE_P(Statuses, PostMoved,
                         testing::Values(PostMovedCase{301, false}, PostMovedCase{302, false},
                                         PostMovedCase{303, false}, PostMovedCase{201, false},
                                         PostMovedCase{307, true}, PostMovedCase{308, true}));

// ---- Cutting received bytes into lines ----------------------------------------

const std::string SplitResponse = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\nbody\r\nmore";

class SplitHeader : public Request, public testing::WithParamInterface<std::vector<size_t>> {};

TEST_P(SplitHeader, GivesTheSameLinesWhereverItIsCut)
{
    TScript script;
    script.ReadHeader().SendSplitAt(SplitResponse, GetParam(), 30).Close();
    TScriptedServer server(script);
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK", "Content-Type: text/plain", "X-A: 1"}));
    EXPECT_EQ(Cli.ContentType, "text/plain");
    EXPECT_EQ(Document(), "body\r\nmore");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), "");
}

INSTANTIATE_TEST_SUITE_P(Cuts, SplitHeader,
                         testing::Values(std::vector<size_t>{},
                                         std::vector<size_t>{16},         // between CR and LF
                                         std::vector<size_t>{5, 20, 41},  // inside the status line and fields
                                         std::vector<size_t>{51, 52, 53}, // around the empty line
                                         std::vector<size_t>{55, 57},     // inside the body
                                         std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                             17}));

TEST_F(Request, LineEndsBareLfCrCrLfAndCrInsideALine)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\nX-A: b\r\r\nX-B: c\rd\r\n\nbody"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK", "X-A: b\r", "X-B: c\rd"}));
    EXPECT_EQ(Document(), "body");
}

TEST_F(Request, ZeroByteInTheHeaderHidesTheLinesBehindIt)
{
    TScriptedServer server(TScript::Respond(std::string("HTTP/1.0 200 OK\r\nX-A: a\0b\r\nX-B: c\r\n\r\nbody", 36)));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK"}));
    EXPECT_TRUE(Events("HeaderEnd").empty());
    EXPECT_EQ(Document(), "");
    EXPECT_EQ(Cli.StatusCode, 200) << "the request ends when the server closes";
}

struct LongLineCase {
    size_t textLength;
    std::string lineEnd;
    bool handed; // false: the buffer fills up and the line is too long
};

void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.textLength << " bytes, line end " << testing::PrintToString(c.lineEnd); }

class LongestLine : public Request, public testing::WithParamInterface<LongLineCase> {};

TEST_P(LongestLine, FitsTheReceiveBufferWithItsLineEnd)
{
    const LongLineCase& c = GetParam();
    const std::string field = "X-Long: " + std::string(c.textLength - 8, 'a');
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n" + field + c.lineEnd + "\r\nbody"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    if (c.handed) {
        EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK", field}));
        EXPECT_EQ(Document(), "body");
    } else {
        // "HTTP line too long" is absorbed; the request ends when the server closes.
        EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK"}));
        EXPECT_EQ(Document(), "");
    }
    EXPECT_EQ(Cli.State, HttpState::Ready);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongestLine,
                         testing::Values(LongLineCase{8190, "\r\n", true}, LongLineCase{8191, "\n", true},
                                         LongLineCase{8191, "\r\n", false}, LongLineCase{8192, "\n", false},
                                         LongLineCase{20000, "\r\n", false}));

TEST_F(Request, HeaderEndAndBodyInOneReadMakeTheFirstBlock)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nfirst"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(LogFrom("HeaderEnd"),
              (Strings{"HeaderEnd", "DocBegin", "DocData 5", "DocEnd", "StateChange Ready", "RequestDone 0", "Return"}));
}

TEST_F(Request, BinaryBodyArrivesUnchangedInBlocksOfAtMost8192)
{
    const std::string body = RandomTestBytes(100000, 9);
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + body));
    Cli.URL = server.Url("/bin");
    int biggest = 0;
    Cli.OnDocData = [&](THttpCli*, const void*, int len) { biggest = std::max(biggest, len); };
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(Document() == body) << "document differs";
    EXPECT_EQ(Cli.ReceivedCount, 100000);
    EXPECT_EQ(Cli.ContentLength, 100000);
    EXPECT_LE(biggest, 8192);
    EXPECT_GT(biggest, 0);
}

TEST_F(Request, ResetInTheBodyEndsTheRequestWithoutError)
{
    TScript script;
    script.ReadHeader().Send("HTTP/1.0 200 OK\r\n\r\nabc").Pause(100).Reset();
    TScriptedServer server(script);
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "abc");
    EXPECT_EQ(Events("DocEnd").size(), 1u);
    EXPECT_EQ(Cli.StatusCode, 200);
}

TEST_F(Request, ServerThatClosesWithoutAnswerEndsTheRequestWithStatusZero)
{
    TScript script;
    script.ReadHeader().Close();
    TScriptedServer server(script);
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.StatusCode, 0);
    EXPECT_EQ(Document(), "");
    EXPECT_TRUE(Events("DocEnd").empty());
    EXPECT_TRUE(Events("HeaderBegin").empty());
}

// ---- Status lines and fields --------------------------------------------------

struct StatusCase {
    std::string line;
    int status;
    std::string reason;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.line; }

class StatusLine : public Request, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusLine, SetsStatusAndReason)
{
    const StatusCase& c = GetParam();
    TScriptedServer server(TScript::Respond(c.line + "\r\n\r\nx"));
    Cli.URL = server.Url("/");
    Cli.ReasonPhrase = "unchanged";
    Run();
    EXPECT_EQ(Cli.StatusCode, c.status) << c.line;
    EXPECT_EQ(Cli.ReasonPhrase, c.reason) << c.line;
    EXPECT_EQ(Cli.ResponseHeader, Strings{c.line});
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusLine,
                         testing::Values(StatusCase{"HTTP/1.0 200 OK", 200, "OK"},
                                         StatusCase{"HTTP/1.1 404 Not Found", 404, "Not Found"},
                                         StatusCase{"HTTP/1.0 200", 200, ""},
                                         StatusCase{"HTTP/1.0 301 Moved Permanently ", 301, "Moved Permanently "},
                                         StatusCase{"http/1.0 200 OK", 0, "unchanged"},
                                         // The number is characters 10 to 12, and nothing may follow its digits.
                                         StatusCase{"HTTP/1.0 20 OK", 0, "unchanged"},
                                         StatusCase{"HTTP/1.0  20 OK", 20, "OK"},
                                         StatusCase{"HTTP/1.2 200 OK", 0, "unchanged"}));

struct FieldCase {
    std::string line;
    std::function<void(const THttpCli&)> check;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.line; }

class HeaderField : public Request, public testing::WithParamInterface<FieldCase> {};

TEST_P(HeaderField, IsInterpretedByItsLowerCasedName)
{
    const FieldCase& c = GetParam();
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n" + c.line + "\r\n\r\n"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK", c.line}));
    SCOPED_TRACE(c.line);
    c.check(Cli);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderField,
    testing::Values(
        FieldCase{"CONTENT-LENGTH: 1234", [](const THttpCli& c) { EXPECT_EQ(c.ContentLength, 1234); }},
        FieldCase{"Content-Length:  +12", [](const THttpCli& c) { EXPECT_EQ(c.ContentLength, 12); }},
        FieldCase{"Content-Length: 3 ", [](const THttpCli& c) { EXPECT_EQ(c.ContentLength, -1); }},
        FieldCase{"Content-Type: Text/HTML; charset=x",
                  [](const THttpCli& c) { EXPECT_EQ(c.ContentType, "text/html; charset=x"); }},
        FieldCase{"Content-Type : text/plain", [](const THttpCli& c) { EXPECT_EQ(c.ContentType, ""); }},
        FieldCase{"Content-Range: bytes 100-199/1000",
                  [](const THttpCli& c) {
                      EXPECT_EQ(c.ContentRangeBegin, "100");
                      EXPECT_EQ(c.ContentRangeEnd, "199");
                  }},
        FieldCase{"Content-Range: bytes 100/1000",
                  [](const THttpCli& c) {
                      EXPECT_EQ(c.ContentRangeBegin, "");
                      EXPECT_EQ(c.ContentRangeEnd, "bytes 100");
                  }},
        FieldCase{"Content-Range: bytes 100-199",
                  [](const THttpCli& c) {
                      EXPECT_EQ(c.ContentRangeBegin, "100");
                      EXPECT_EQ(c.ContentRangeEnd, "");
                  }},
        FieldCase{"Accept-Ranges: bytes", [](const THttpCli& c) { EXPECT_EQ(c.AcceptRanges, "bytes"); }},
        FieldCase{"Accept-Ranges:", [](const THttpCli& c) { EXPECT_EQ(c.AcceptRanges, ""); }},
        FieldCase{"Accept-Ranges: ", [](const THttpCli& c) { EXPECT_EQ(c.AcceptRanges, " "); }},
        FieldCase{"Accept-Ranges:   two  ", [](const THttpCli& c) { EXPECT_EQ(c.AcceptRanges, "two  "); }},
        FieldCase{"Accept-Ranges:a:b", [](const THttpCli& c) { EXPECT_EQ(c.AcceptRanges, "a:b"); }},
        FieldCase{"WWW-Authenticate: Basic realm=\"r\"",
                  [](const THttpCli& c) { EXPECT_EQ(c.AuthenticateLines, Strings{"Basic realm=\"r\""}); }},
        FieldCase{"No colon here at all", [](const THttpCli& c) { EXPECT_EQ(c.StatusCode, 200); }}));

TEST_F(Request, CookiesGoToOnCookieAndAuthenticateLinesAccumulate)
{
    TScriptedServer server({TScript::Respond("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
                                             "Set-Cookie: id=1; path=/\r\nWWW-Authenticate: Digest\r\n\r\n"),
                            TScript::Respond("HTTP/1.0 200 OK\r\nWWW-Authenticate: Third\r\n\r\n")});
    Cli.URL = server.Url("/");
    Cli.OnCookie = [this](THttpCli*, const std::string& data, bool& accept) {
        EXPECT_TRUE(accept);
        accept = false; // looked at by nobody
        Log.push_back("Cookie " + data);
    };
    EXPECT_EQ(Run(), 401);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Events("Cookie"), Strings{"Cookie id=1; path=/"});
    EXPECT_EQ(Cli.AuthenticateLines, (Strings{"Basic realm=\"a\"", "Digest", "Third"}));
}

// A number that is no number costs only its own field: the lines behind it,
// and the document, are still read, also when the whole response came in one
// piece and nothing follows it but the close.
TEST_F(Request, StatusOrLengthThatIsNoNumberIsAbsorbed)
{
    TScriptedServer server({TScript::Respond("HTTP/1.0 2x0 OK\r\n\r\nbody"),
                            TScript::Respond("HTTP/1.0 200 OK\r\nContent-Length: 3 \r\nX-After: 1\r\n\r\nabc")});
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.StatusCode, 0);
    EXPECT_EQ(Cli.ResponseHeader, Strings{"HTTP/1.0 2x0 OK"}) << "the line is kept before it is read";
    EXPECT_EQ(Document(), "body");
    Doc.Clear();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.StatusCode, 200);
    EXPECT_EQ(Cli.ContentLength, -1);
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK", "Content-Length: 3 ", "X-After: 1"}));
    EXPECT_EQ(Document(), "abc");
    EXPECT_EQ(Cli.State, HttpState::Ready);
}

struct RenameCase {
    std::string path, contentType, name;
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.path << " as " << c.contentType; }

class ExeRenaming : public Request, public testing::WithParamInterface<RenameCase> {};

TEST_P(ExeRenaming, RenamesAProgramDeliveredAsAPage)
{
    const RenameCase& c = GetParam();
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Type: " + c.contentType + "\r\n\r\nx"));
    Cli.URL = server.Url(c.path);
    std::string nameAtDocBegin;
    Cli.OnDocBegin = [&](THttpCli* s) { nameAtDocBegin = s->DocumentName; };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(nameAtDocBegin, c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExeRenaming,
                         testing::Values(RenameCase{"/setup.exe", "text/html", "setup.htm"},
                                         RenameCase{"/SETUP.EXE", "TEXT/HTML", "SETUP.htm"},
                                         RenameCase{"/setup.exe", "application/octet-stream", "setup.exe"},
                                         RenameCase{"/setup.exe", "text/html; charset=x", "setup.exe"},
                                         RenameCase{"/a.exe:b", "text/html", "a.exe:b"},
                                         RenameCase{"/setup.exe.zip", "text/html", "setup.exe.zip"}));

// ---- A failing status ---------------------------------------------------------

TEST_F(Request, FailingStatusCutsTheHeaderAndRaisesAfterOnRequestDone)
{
    TScript script;
    script.ReadHeader().Send("HTTP/1.0 404 Not Found\r\n").Pause(300).Send("X-Late: 1\r\n\r\nbody");
    TScriptedServer server(script);
    Cli.URL = server.Url("/missing");
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "Not Found");
    EXPECT_EQ(Cli.ResponseHeader, Strings{"HTTP/1.0 404 Not Found"});
    EXPECT_EQ(Document(), "");
    EXPECT_EQ(Strings(Log.end() - 3, Log.end()), (Strings{"StateChange Ready", "RequestDone 0", "Raise 404"}));
    server.WaitForConnections(1);
    ASSERT_EQ(server.Connections().size(), 1u);
    EXPECT_TRUE(server.Connections()[0].ClientClosed);
}

TEST_F(Request, LinesAlreadyReceivedAfterAFailingStatusAreStillRead)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 500 Server Error\r\nX-A: 1\r\nContent-Type: text/plain\r\n"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 500);
    EXPECT_EQ(Message, "Server Error");
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 500 Server Error", "X-A: 1", "Content-Type: text/plain"}));
    EXPECT_EQ(Cli.ContentType, "text/plain");
}

// ---- Documents without a header ----------------------------------------------

class HeaderlessDocument : public Request, public testing::WithParamInterface<std::vector<size_t>> {};

TEST_P(HeaderlessDocument, KeepsEveryByteAsSent)
{
    const std::string page = std::string("<hTmL>\r\n<body>\n\r\nline\r\r\n\0zero\n</html>", 38);
    TScript script;
    script.ReadHeader().SendSplitAt(page, GetParam(), 30).Close();
    TScriptedServer server(script);
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(Document() == page) << testing::PrintToString(Document());
    EXPECT_TRUE(Cli.ResponseHeader.empty());
    EXPECT_EQ(Cli.ContentType, "text/html");
    EXPECT_EQ(Cli.StatusCode, 0);
    const Strings order = {"HeaderBegin", "StateChange AwaitingBody", "HeaderEnd", "DocBegin"};
    const Strings from = LogFrom("HeaderBegin");
    ASSERT_GE(from.size(), order.size());
    EXPECT_EQ(Strings(from.begin(), from.begin() + 4), order);
}

INSTANTIATE_TEST_SUITE_P(Cuts, HeaderlessDocument,
                         testing::Values(std::vector<size_t>{}, std::vector<size_t>{3}, std::vector<size_t>{7},
                                         std::vector<size_t>{8, 14, 24}));

TEST_F(Request, MarkerOnALaterHeaderLineStartsTheDocumentThere)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n<HTML>\nrest\r\n"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "<HTML>\nrest\r\n");
    EXPECT_EQ(Cli.ContentType, "text/plain") << "a type already given stays";
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK", "Content-Type: text/plain"}));
}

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
    EXPECT_EQ(Cli.ResponseHeader,
              (Strings{"HTTP/1.0 302 Found", "Location: b.htm?x=1", "HTTP/1.0 200 OK", "Content-Type: text/plain"}));
    const Strings from = LogFrom("HeaderEnd");
    ASSERT_GE(from.size(), 3u);
    EXPECT_EQ(Strings(from.begin(), from.begin() + 3),
              (Strings{"HeaderEnd", "LocationChange " + server.Url("/dir/b.htm?x=1"), "StateChange ResolvingHost"}));
    EXPECT_EQ(Events("DocBegin").size(), 1u) << "the relocation's body is dropped";
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 0"});
}

TEST_F(Request, RelocationToAnotherServerUsesItsPortAndHost)
{
    TScriptedServer second(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nthere"));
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
    Cli.OnLocationChange = [&](THttpCli* s) {
        at = s->ServerHost + " " + s->ServerPort + " " + s->TargetHost + " " + s->RequestPath + " " + s->CurrentUrl;
    };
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
    const std::string lines[][2] = {{"http://origin.test:8080/dir/a.htm", "origin.test"},
                                    {"http://origin.test:8080/b.htm", "origin.test"},
                                    {"http://second.test:9090/c/d", "second.test"},
                                    {"http://second.test:9090/c/e.htm", "second.test"}};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(proxy.Request(i), "GET " + lines[i][0] + " HTTP/1.0\r\n" + DefaultFields + "Host: " + lines[i][1]
                                        + "\r\n\r\n");
    EXPECT_EQ(Document(), "proxied");
    EXPECT_EQ(Cli.ServerHost, proxy.Host());
    EXPECT_EQ(Cli.ServerPort, std::to_string(proxy.Port()));
    EXPECT_EQ(Cli.CurrentUrl, "http://second.test:9090/c/e.htm");
}

TEST_F(Request, EmptyLocationIsIgnored)
{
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
    options.RepeatLastScript = true;
    TScriptedServer server(TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /loop\r\n\r\n"), options);
    Cli.URL = server.Url("/loop");
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "HTTP relocation limit exceeded: more than 20 relocations");
    EXPECT_EQ(Events("LocationChange").size(), 20u);
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 0"});
    ASSERT_TRUE(server.WaitForConnections(21));
    EXPECT_EQ(server.ConnectionCount(), 21u);
}

TEST_F(Request, MaxRelocationsSetsTheLimit)
{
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

// ---- Failures on the connection path --------------------------------------------

TEST_F(Request, RefusedConnectionFailsWith10061)
{
    TClosedPort closed;
    Cli.URL = closed.Url("/");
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
    EXPECT_EQ(Events("StateChange Ready").size(), 1u);
    EXPECT_EQ(Events("RequestDone").size(), 1u);
}

TEST_F(Request, UnknownHostFailsWith11001WithoutAskingANameServer)
{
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
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nnamed"));
    ResolveTestNames({{"named.test", "127.0.0.1"}});
    Cli.URL = "http://named.test:" + std::to_string(server.Port()) + "/";
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "named");
    EXPECT_EQ(Cli.ResolvedAddress, "127.0.0.1");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_NE(server.Request(0).find("Host: named.test\r\n"), std::string::npos);
}

TEST_F(Request, PortThatConnectCannotUseFailsAsAnInvalidArgument)
{
    Cli.URL = "http://127.0.0.1:99999/";
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "can't connect: Invalid argument (Error #10022)");
    EXPECT_EQ(Cli.ErrorCode, 10022);
    EXPECT_EQ(Cli.State, HttpState::Ready);
}

TEST_F(Request, BusyComponentRefusesASecondRequestAndChangesNothing)
{
    TScript script;
    script.ReadHeader().Pause(200).Send("HTTP/1.0 200 OK\r\n\r\nfirst").Close();
    TScriptedServer server(script);
    Cli.URL = server.Url("/first");
    Cli.StartRequest(THttpRequest::Get);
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
    script.ReadHeader().HoldOpen(10000);
    TScriptedServer server(script);
    Cli.URL = server.Url("/");
    Cli.Timeout = 1;
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "Connection timed out (Error #10060)");
    EXPECT_EQ(Cli.ErrorCode, 10060);
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 10060"});
    ASSERT_TRUE(server.WaitDone());
    EXPECT_TRUE(server.Connections()[0].ClientClosed);
}

TEST_F(Request, TimeLimitEndsARequestWhoseLookupHangs)
{
    ResolveTestNames({{"slow.test", "127.0.0.1"}}, 1800);
    Cli.URL = "http://slow.test:1/";
    Cli.Timeout = 1;
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "Connection timed out (Error #10060)");
    // The late answer is dropped: no connect follows.
    const size_t events = Log.size();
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
    EXPECT_THROW(Cli.Get(), ESocketException);
    EXPECT_EQ(Cli.State, HttpState::Ready);
    // Not refused as busy: the next request runs.
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nnext"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "next");
}

// A handler of OnStateChange that raises while a connection is being started
// (at the request's start, or at the restart after a relocation, which the
// loop runs): nothing is under way that could end the request later, so it
// ends there, with exactly one OnRequestDone, and the component takes the
// next request instead of refusing it as busy.
TEST_F(Request, StateChangeHandlerRaisingWhileStartingEndsTheRequest)
{
    struct Case {
        const char* name;
        HttpState failAt;
        int failOnNth; // 1: the first entry into that state
    } const cases[] = {
        {"NotConnected at the start", HttpState::NotConnected, 1},
        {"ResolvingHost at the start", HttpState::ResolvingHost, 1},
        {"ResolvingHost after a relocation", HttpState::ResolvingHost, 2},
    };
    std::vector<std::string> reported;
    Application::SetExceptionHandler(
        [&](std::exception_ptr e) { reported.push_back(Application::ExceptionMessage(e)); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        TScriptedServer server({TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n"),
                                TScript::Respond("HTTP/1.0 200 OK\r\n\r\nnext")});
        THttpCli cli;
        TMemoryStream doc;
        cli.ResponseStream = &doc;
        cli.Timeout = 10;
        int entries = 0, requestDones = 0;
        bool armed = true;
        cli.OnStateChange = [&](THttpCli* s) {
            if (armed && s->State == c.failAt && ++entries == c.failOnNth)
                throw Exception("handler failed");
        };
        cli.OnRequestDone = [&](THttpCli*, THttpRequest, uint16_t) { ++requestDones; };
        cli.URL = server.Url("/a");
        // Raised at the start, the handler's exception reaches the caller; at
        // the restart, which the loop runs, it becomes the request's reason.
        std::string raised;
        try {
            cli.Get();
        } catch (...) {
            raised = Application::ExceptionMessage(std::current_exception());
        }
        EXPECT_NE(raised.find("handler failed"), std::string::npos) << raised;
        EXPECT_EQ(cli.State, HttpState::Ready);
        EXPECT_EQ(cli.StatusCode, 404);
        for (int i = 0; i < 20; ++i)
            Application::ProcessMessages();
        EXPECT_EQ(requestDones, 1);
        EXPECT_EQ(reported, Strings{});

        armed = false;
        cli.URL = server.Url("/b");
        EXPECT_NO_THROW(cli.Get());
        EXPECT_EQ(std::string(doc.Memory(), static_cast<size_t>(doc.Size())), "next");
        EXPECT_EQ(requestDones, 2);
    }
    Application::SetExceptionHandler(nullptr);
}

TEST_F(Request, PartialLineOfAnEarlierResponseDoesNotLeakIntoTheNext)
{
    TScriptedServer server({TScript::Respond("HTTP/1.0 200 OK\r\nX-Cut-Sh"),
                            TScript::Respond("HTTP/1.0 200 OK\r\n\r\nclean")});
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.ResponseHeader, Strings{"HTTP/1.0 200 OK"});
    EXPECT_EQ(Document(), "clean");
}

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
    EXPECT_TRUE(Events("LocationChange").empty());
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

struct ControlCase {
    const char* name;
    std::function<void(THttpCli&)> set;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlBytes : public Request, public testing::WithParamInterface<ControlCase> {};

TEST_P(ControlBytes, AreRefusedBeforeAnythingIsSent)
{
    const ControlCase& c = GetParam();
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    Cli.URL = server.Url("/");
    c.set(Cli);
    Cli.StatusCode = 123;
    try {
        Cli.Get();
        FAIL() << "no exception";
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.Code, THttpCli::RefusedCode);
        EXPECT_EQ(e.Message, std::string("HTTP request refused: ") + c.name + " holds a control character");
    }
    EXPECT_EQ(Cli.State, HttpState::Ready);
    EXPECT_EQ(Cli.StatusCode, 123) << "nothing changed";
    EXPECT_TRUE(Log.empty());
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlBytes,
    testing::Values(ControlCase{"URL", [](THttpCli& c) { c.URL += "x HTTP/1.0\r\nX-Injected: 1\r\n\r\n"; }},
                    ControlCase{"URL", [](THttpCli& c) { c.URL += std::string("a\0b", 3); }},
                    ControlCase{"Proxy", [](THttpCli& c) { c.Proxy = "proxy\n"; }},
                    ControlCase{"Sender", [](THttpCli& c) { c.Sender = "a\r\nX: y"; }},
                    ControlCase{"Accept", [](THttpCli& c) { c.Accept = "*/*\x7f"; }},
                    ControlCase{"Reference", [](THttpCli& c) { c.Reference = "\t"; }},
                    ControlCase{"ContentTypePost", [](THttpCli& c) { c.ContentTypePost = "a\rb"; }},
                    ControlCase{"Agent", [](THttpCli& c) { c.Agent = "x\ny"; }},
                    ControlCase{"Cookie", [](THttpCli& c) { c.Cookie = "a=1\r\n"; }},
                    ControlCase{"ContentRangeBegin", [](THttpCli& c) { c.ContentRangeBegin = "1\r"; }},
                    ControlCase{"ContentRangeEnd", [](THttpCli& c) { c.ContentRangeEnd = "\x01"; }}));

TEST_F(Request, ServersRangeWithAControlByteIsDroppedAndTheNextRequestRuns)
{
    // Stored, the value would make every later request of the component
    // refused for what it would send.
    TScriptedServer server({TScript::Respond("HTTP/1.0 200 OK\r\nContent-Range: bytes 1\r2-3/4\r\n\r\n"),
                            TScript::Respond("HTTP/1.0 200 OK\r\nContent-Range: bytes 5-6\x01/9\r\n\r\n"),
                            TScript::Respond("HTTP/1.0 200 OK\r\n\r\nnext")});
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.ContentRangeBegin, "");
    EXPECT_EQ(Cli.ContentRangeEnd, "");
    EXPECT_EQ(Run(), 0) << Message;
    EXPECT_EQ(Cli.ContentRangeBegin, "");
    EXPECT_EQ(Cli.ContentRangeEnd, "");
    EXPECT_EQ(Run(), 0) << Message;
    EXPECT_EQ(Document(), "next");
    ASSERT_TRUE(server.WaitDone());
    ASSERT_EQ(server.ConnectionCount(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(server.Request(i).find("Range:"), std::string::npos) << i;
}

TEST_F(Request, LocationWithAQueryStraightAfterTheHostGoesToThatHost)
{
    TScriptedServer second(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nthere"));
    TScriptedServer first(
        TScript::Respond("HTTP/1.0 302 Found\r\nLocation: http://localhost:" + std::to_string(second.Port()) + "?x=1\r\n\r\n"));
    Cli.URL = first.Url("/");
    EXPECT_EQ(Run(), 0) << Message;
    ASSERT_TRUE(second.WaitDone());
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
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, std::string("HTTP relocation refused: the location's scheme \"") + c.scheme
                           + "\" is neither http nor https");
    EXPECT_EQ(Cli.ErrorCode, 0);
    EXPECT_EQ(Cli.CurrentUrl, server.Url("/here"));
    EXPECT_TRUE(Events("LocationChange").empty());
    EXPECT_EQ(Events("RequestDone"), Strings{"RequestDone 0"});
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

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
    TScriptedServer server(TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /a\rX-Injected: 1\r\n\r\n"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "HTTP relocation refused: the location holds a control character");
    EXPECT_TRUE(Events("LocationChange").empty());
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

// ---- The target of a request start, and the relocation rows, without network ------

// Stops a request before its connection, so that the fields it set can be read.
class TTargetProbe : public THttpCli {
public:
    using THttpCli::CurrentLine;
    using THttpCli::EnterState;
    using THttpCli::HandleHeaderLine;
    using THttpCli::RelocationPending;

protected:
    void StartConnection() override {}
};

struct StartCase {
    std::string url, proxy, proxyPort;
    std::string requestPath, serverHost, serverPort, targetHost, documentName;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.url << " proxy " << c.proxy; }

class RequestTarget : public testing::TestWithParam<StartCase> {};

TEST_P(RequestTarget, IsSplitFromUrlAndProxy)
{
    const StartCase& c = GetParam();
    TTargetProbe cli;
    cli.URL = c.url;
    cli.Proxy = c.proxy;
    if (!c.proxyPort.empty())
        cli.ProxyPort = c.proxyPort;
    cli.StartRequest(THttpRequest::Get);
    EXPECT_EQ(cli.RequestPath, c.requestPath) << c.url;
    EXPECT_EQ(cli.ServerHost, c.serverHost) << c.url;
    EXPECT_EQ(cli.ServerPort, c.serverPort) << c.url;
    EXPECT_EQ(cli.TargetHost, c.targetHost) << c.url;
    EXPECT_EQ(cli.DocumentName, c.documentName) << c.url;
    EXPECT_EQ(cli.CurrentUrl, c.url);
    cli.EnterState(HttpState::Ready);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTarget,
    testing::Values(
        StartCase{"http://host", "", "", "/", "host", "80", "host", "document.htm"},
        StartCase{"http://host:8080/dir/file.html?x=1", "", "", "/dir/file.html?x=1", "host", "8080", "host",
                  "file.html"},
        StartCase{"http://host:8080/dir/file.html?x=1", "proxy:3128", "", "http://host:8080/dir/file.html?x=1",
                  "proxy", "3128", "host", "file.html"},
        StartCase{"http://host/", "proxy", "8000", "http://host/", "proxy", "8000", "host", "document.htm"},
        StartCase{"http://host/", "", "8000", "/", "host", "80", "host", "document.htm"},
        StartCase{"host/x", "proxy", "", "http://host/x", "proxy", "80", "host", "x"},
        StartCase{"http://host", "http://proxy:81/", "", "http://host", "proxy", "81", "host", "document.htm"},
        StartCase{"http://u:p@host/a/b?c=d/e", "proxy", "", "http://host/a/b?c=d/e", "proxy", "80", "host", "e"}));

TEST(RequestTargetCredentials, UserAndPasswordOfTheUrlStayForLaterRequests)
{
    TTargetProbe cli;
    cli.URL = "http://ann:secret@host/";
    cli.StartRequest(THttpRequest::Get);
    EXPECT_EQ(cli.Username, "ann");
    EXPECT_EQ(cli.Password, "secret");
    cli.EnterState(HttpState::Ready);
    cli.URL = "http://host/";
    cli.StartRequest(THttpRequest::Get);
    EXPECT_EQ(cli.Username, "ann");
    EXPECT_EQ(cli.Password, "secret");
    cli.EnterState(HttpState::Ready);
}

struct RowCase {
    const char* why;
    std::string proxy, location;
    std::string serverHost, serverPort, targetHost, requestPath, currentUrl;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.why; }

class RelocationRow : public testing::TestWithParam<RowCase> {};

TEST_P(RelocationRow, RebuildsTheTargetFromTheLocation)
{
    const RowCase& c = GetParam();
    TTargetProbe cli;
    cli.Proxy = c.proxy;
    cli.URL = "http://host:8080/dir/page.htm";
    cli.StartRequest(THttpRequest::Get);
    cli.EnterState(HttpState::AwaitingHeader);
    cli.CurrentLine = "Location: " + c.location;
    cli.HandleHeaderLine();
    EXPECT_TRUE(cli.RelocationPending) << c.why;
    EXPECT_EQ(cli.ServerHost, c.serverHost) << c.why;
    EXPECT_EQ(cli.ServerPort, c.serverPort) << c.why;
    EXPECT_EQ(cli.TargetHost, c.targetHost) << c.why;
    EXPECT_EQ(cli.RequestPath, c.requestPath) << c.why;
    EXPECT_EQ(cli.CurrentUrl, c.currentUrl) << c.why;
    cli.EnterState(HttpState::Ready);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelocationRow,
    testing::Values(
        RowCase{"path on the same server", "", "/new/page.htm", "host", "8080", "host", "/new/page.htm",
                "http://host:8080/new/page.htm"},
        RowCase{"another host and port", "", "http://other:81/x", "other", "81", "other", "/x", "http://other:81/x"},
        RowCase{"another host without port", "", "http://other/x", "other", "80", "other", "/x", "http://other/x"},
        RowCase{"another host without path", "", "http://other", "other", "80", "other", "/", "http://other"},
        RowCase{"a bare name is relative", "", "page2.htm", "host", "8080", "host", "/dir/page2.htm",
                "http://host:8080/dir/page2.htm"},
        RowCase{"name/more is relative too", "", "name/more", "host", "8080", "host", "/dir/name/more",
                "http://host:8080/dir/name/more"},
        RowCase{"scheme and path", "", "http:/more", "host", "8080", "host", "/more", "http://host:8080/more"},
        RowCase{"blanks around it", "", "  /x  ", "host", "8080", "host", "/x", "http://host:8080/x"},
        RowCase{"a query straight after the host", "", "http://other?x=1", "other", "80", "other", "/?x=1",
                "http://other/?x=1"},
        RowCase{"https and a name: that name is the host", "", "https:x", "x", "443", "x", "/", "https://x"},
        RowCase{"proxy: path keeps the port", "proxy:3128", "/new", "proxy", "3128", "host",
                "http://host:8080/new", "http://host:8080/new"},
        RowCase{"proxy: another host keeps its port in the URL", "proxy:3128", "http://other:81/x", "proxy",
                "3128", "other", "http://other:81/x", "http://other:81/x"},
        RowCase{"proxy: relative", "proxy:3128", "b.htm?q", "proxy", "3128", "host", "http://host:8080/dir/b.htm?q",
                "http://host:8080/dir/b.htm?q"}));

} // namespace
