// THttpCli's request path end to end, against loopback servers that the tests
// script byte by byte: a plain GET and the order of the events its caller
// sees, a synchronous request started inside an event, and handlers that
// replace themselves, destroy the component or raise.
#include "THttpCli.h"

#include "Application.h"
#include "Exception.h"
#include "RequestFixture.h"
#include "Timer.h"
#include "support/TScriptedServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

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

} // namespace
