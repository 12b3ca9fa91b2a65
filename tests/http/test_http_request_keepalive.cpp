// Persistent connections end to end against scripted loopback servers: how a
// response ends (its length, its chunks, none), which connections are kept and
// taken up again, by one component or by several sharing a pool, the retry on
// a kept connection that its server closed, and framing that is refused.
#include "THttpCli.h"

#include "RequestFixture.h"
#include "support/TScriptedServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Framed by its length, 5 for "hello", and of version HTTP/1.1, which keeps a connection open
// unless told otherwise. It therefore leaves a connection that can be used again.
const std::string Hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

std::string Chunked(const std::string& chunks)
{
    // The chunks are appended untouched, sizes and final zero chunk included, so that a test can
    // also pass broken ones.
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

class KeepAlive : public Request {
protected:
    void SetUp() override
    {
        // The override hides the base class's set-up, so it has to be called here; KeepAlive is
        // switched on after it for the requests of every test in this fixture.
        Request::SetUp();
        Cli.KeepAlive = true;
    }

    // Runs a GET of path, afresh: the document, the log and the message of
    // the request before are forgotten.
    int Fetch(const TScriptedServer& server, const std::string& path, THttpRequest kind = THttpRequest::Get)
    {
        Doc.Clear();
        Log.clear();
        Message.clear();
        Cli.URL = server.Url(path);
        return Run(kind);
    }
};

TEST_F(KeepAlive, RequestsFollowEachOtherOnOneConnection)
{
    // One script is one connection, and each ReadHeader waits for the next request on it. In the
    // second answer the chunks of 4 and 3 bytes join to "chunked", and the quoted semicolon in the
    // extension must not confuse the size. In the third, "A" is hexadecimal for ten bytes.
    TScriptedServer server(TScript()
                               .ReadHeader()
                               .Send(Hello)
                               .ReadHeader()
                               .Send(Chunked("4;name=\"va;lue\"\r\nchun\r\n3\r\nked\r\n0\r\nX-Trailer: t\r\n\r\n"))
                               .ReadHeader()
                               .SendInPieces(Chunked("A\r\n0123456789\r\n0\r\n\r\n"), 1, 1)
                               .HoldOpen());
    ASSERT_EQ(Fetch(server, "/a"), 0);
    EXPECT_EQ(Document(), "hello");
    EXPECT_FALSE(Cli.ConnectionReused);
    EXPECT_EQ(Events("SessionConnected").size(), 1u);

    ASSERT_EQ(Fetch(server, "/b"), 0) << Message;
    EXPECT_EQ(Document(), "chunked") << "extensions ignored, the trailer dropped";
    EXPECT_TRUE(Cli.ConnectionReused);
    EXPECT_EQ(Cli.ResolvedAddress, "127.0.0.1");
    EXPECT_EQ(Cli.StatusCode, 200);
    // On a kept connection the state goes from NotConnected straight to Connected, though
    // SessionConnected is still raised. DocData reports 4 and 3, the bytes of the body without the
    // chunk sizes, and the trailer line causes no HeaderData.
    EXPECT_EQ(LogFrom("StateChange"),
              (Strings{"StateChange NotConnected", "StateChange Connected", "SessionConnected",
                       "StateChange AwaitingHeader", "RequestHeaderBegin", "RequestHeaderEnd", "HeaderBegin",
                       "HeaderData HTTP/1.1 200 OK", "HeaderData Transfer-Encoding: chunked", "StateChange AwaitingBody",
                       "HeaderEnd", "DocBegin", "DocData 4", "DocData 3", "DocEnd", "StateChange Ready",
                       "RequestDone 0", "Return"}));

    ASSERT_EQ(Fetch(server, "/c"), 0) << Message;
    EXPECT_EQ(Document(), "0123456789") << "a chunked body that arrives byte by byte";

    EXPECT_EQ(server.ConnectionCount(), 1u);
    const std::string sent = server.Request(0);
    // Request(0) gathers all that came in on the first connection, so only the first request can
    // be expected at position 0.
    EXPECT_EQ(sent.find("GET /a HTTP/1.1\r\n"), 0u);
    EXPECT_NE(sent.find("GET /b HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(sent.find("GET /c HTTP/1.1\r\n"), std::string::npos);
}

TEST_F(KeepAlive, BodilessAnswersAndInterimOnesKeepTheConnection)
{
    // HEAD, 204 and 304 answers end with their header, whatever length they state. Waiting for the
    // 1000 or 50 bytes announced here would stall the request until its time limit, and the next
    // answer would be swallowed as a body.
    TScriptedServer server(TScript()
                               .ReadHeader()
                               .Send("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                               .ReadHeader()
                               .Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") // HEAD
                               .ReadHeader()
                               .Send("HTTP/1.1 204 No Content\r\n\r\n")
                               .ReadHeader()
                               .Send("HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n")
                               .ReadHeader()
                               .Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                               .HoldOpen());
    ASSERT_EQ(Fetch(server, "/interim"), 0) << Message;
    EXPECT_EQ(Document(), "ok");
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.1 200 OK", "Content-Length: 2"})) << "the 100 is passed over";
    // The interim answer raises no header events of its own, so listeners see one header per
    // request.
    EXPECT_EQ(Events("HeaderBegin").size(), 1u);

    // The rows must stay in the order of the script, because the server answers by position and
    // does not look at the path.
    const struct {
        const char* Path;
        THttpRequest Kind;
        int Status;
    } rows[] = {{"/head", THttpRequest::Head, 200},
                {"/204", THttpRequest::Get, 204},
                {"/304", THttpRequest::Get, 304},
                {"/empty", THttpRequest::Get, 200}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Path);
        ASSERT_EQ(Fetch(server, row.Path, row.Kind), 0) << Message;
        EXPECT_EQ(Cli.StatusCode, row.Status);
        EXPECT_EQ(Document(), "");
        EXPECT_TRUE(Cli.ConnectionReused);
    }
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST_F(KeepAlive, ConnectionsThatCannotCarryAnotherRequestAreNotKept)
{
    // The surplus after "ab" would be read as the answer to the next request, which is why that
    // connection is given up. With both framings the chunks decide, so the 99 is not waited for,
    // but the connection is not used again.
    const struct {
        const char* Name;
        std::string Response;
        std::string Document;
    } rows[] = {
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab", "ab"},
        {"an HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab", "ab"},
        {"a body ended by the close", "HTTP/1.1 200 OK\r\n\r\nabc", "abc"},
        {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabHTTP/1.1 200 OK\r\n\r\n", "ab"},
        {"both framings", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "ab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Only the row whose body is ended by the close has no length, and its server has to close
        // to finish the body. The others hold the connection open for 3 s, so that giving it up is
        // the component's decision and not the server's.
        const bool endsAtClose = row.Response.find("Length") == std::string::npos;
        TScript first = TScript().ReadHeader().Send(row.Response);
        if (endsAtClose)
            first.Close();
        else
            first.HoldOpen(3000);
        // The second script serves the second connection. On the first one the server answers no
        // further request, so a wrong reuse could not bring back "hello".
        TScriptedServer server({first, TScript::Respond(Hello)});
        ASSERT_EQ(Fetch(server, "/1"), 0) << Message;
        EXPECT_EQ(Document(), row.Document);
        ASSERT_EQ(Fetch(server, "/2"), 0) << Message;
        EXPECT_EQ(Document(), "hello");
        EXPECT_FALSE(Cli.ConnectionReused);
        EXPECT_EQ(server.ConnectionCount(), 2u);
    }
}

TEST_F(KeepAlive, AnHttp10AnswerWithKeepAliveIsKept)
{
    // HTTP/1.0 closes by default, and the Connection line is what turns this around; the same
    // answer without it is dropped in the test before.
    TScriptedServer server(TScript()
                               .ReadHeader()
                               .Send("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nab")
                               .ReadHeader()
                               .Send(Hello)
                               .HoldOpen());
    ASSERT_EQ(Fetch(server, "/1"), 0);
    ASSERT_EQ(Fetch(server, "/2"), 0);
    EXPECT_EQ(Document(), "hello");
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST_F(KeepAlive, HostileFramingFailsTheRequestAndClosesTheConnection)
{
    // Each row breaks the one thing that tells where the body or header ends. The overflowing size
    // has more than the sixteen hexadecimal digits that fit 64 bits; wrapped around, it would pass
    // for some smaller length.
    const struct {
        const char* Name;
        std::string Response;
        const char* Reason; // a part of the reason
    } rows[] = {
        {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "Content-Length"},
        {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nab", "Content-Length"},
        {"a chunk size that is no number", Chunked("zz\r\nab\r\n0\r\n\r\n"), "chunk"},
        {"a chunk size that overflows", Chunked("fffffffffffffffffff\r\nab\r\n0\r\n\r\n"), "chunk"},
        {"a chunk without its CRLF", Chunked("2\r\nabX\r\n0\r\n\r\n"), "chunk"},
        {"a length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "cut short"},
        {"chunks cut short", Chunked("5\r\nab"), "cut short"},
        {"a header cut short", "HTTP/1.1 200 OK\r\nContent-Le", "inside its answer's header"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // An answer that is cut short shows only when the server closes. In the other rows the
        // server keeps the connection open, so the bytes alone must cause the failure, without
        // waiting for an end.
        const bool cut = std::string(row.Reason) != "Content-Length" && std::string(row.Reason) != "chunk";
        TScript first = TScript().ReadHeader().Send(row.Response);
        if (cut)
            first.Close();
        else
            first.HoldOpen(3000);
        TScriptedServer server({first, TScript::Respond(Hello)});
        // The result is 404 even where a 200 status line had already arrived: a broken body counts
        // as a failed request.
        EXPECT_EQ(Fetch(server, "/1"), 404);
        EXPECT_NE(Message.find(row.Reason), std::string::npos) << Message;
        ASSERT_EQ(Fetch(server, "/2"), 0) << Message;
        EXPECT_EQ(Document(), "hello");
        EXPECT_EQ(server.ConnectionCount(), 2u) << "the first connection is not kept";
    }
}

TEST_F(KeepAlive, AStaleConnectionIsRetriedForAGetButNotForAPost)
{
    // The server takes the second request and closes without a word, as one
    // whose idle limit ran out at that moment.
    for (const THttpRequest kind : {THttpRequest::Get, THttpRequest::Head, THttpRequest::Post}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TMemoryStream post;
        post.Write("data", 4);
        Cli.PostStream = &post;
        // A HEAD answer states the length without sending the body; with Hello the five extra
        // bytes would count as surplus.
        const std::string second = kind == THttpRequest::Head ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" : Hello;
        // The first connection answers once, reads the second request and closes without
        // answering. The second script is reached only if the component connects again.
        TScriptedServer server({TScript().ReadHeader().Send(Hello).ReadHeader().Close(),
                                TScript().ReadHeader().Send(second).HoldOpen(3000)});
        ASSERT_EQ(Fetch(server, "/1"), 0);
        // Writing left the position at 4, behind the data; a POST from there would have nothing to
        // send.
        post.SetPosition(0);
        if (kind == THttpRequest::Post) {
            EXPECT_EQ(Fetch(server, "/2", kind), 0);
            // The server may already have acted on the POST before it closed, so the component
            // does not repeat it. The request then ends without an error but with status 0, and a
            // caller has to look at StatusCode to tell this from a real answer.
            EXPECT_EQ(Cli.StatusCode, 0) << "no answer, as over HTTP/1.0";
            EXPECT_EQ(Document(), "");
            EXPECT_EQ(server.ConnectionCount(), 1u) << "a POST is never sent twice";
        } else {
            EXPECT_EQ(Fetch(server, "/2", kind), 0) << Message;
            EXPECT_EQ(Cli.StatusCode, 200);
            // The flag describes the connection that brought the answer, which is the new one, not
            // the kept one that was tried first.
            EXPECT_FALSE(Cli.ConnectionReused);
            ASSERT_TRUE(server.WaitForConnections(1));
            EXPECT_EQ(server.ConnectionCount(), 2u);
            EXPECT_EQ(server.Request(1).find(kind == THttpRequest::Head ? "HEAD /2 " : "GET /2 "), 0u);
        }
        // The stream lives for one turn of the loop only, so the component must let go of it
        // before it is destroyed.
        Cli.PostStream = nullptr;
    }
}

TEST_F(KeepAlive, ARelocationToTheSameOriginGoesOverTheSameConnection)
{
    // The body of each relocation, 5 bytes and then one chunk of 3, has to be read to its end
    // before the next request goes out. Left unread, it would stand in front of the next answer on
    // the same connection.
    TScriptedServer server(TScript()
                               .ReadHeader()
                               .Send("HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 5\r\n\r\nmoved")
                               .ReadHeader()
                               .Send("HTTP/1.1 302 Found\r\nLocation: /c\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "3\r\nabc\r\n0\r\n\r\n")
                               .ReadHeader()
                               .Send(Hello)
                               .HoldOpen());
    ASSERT_EQ(Fetch(server, "/a"), 0) << Message;
    EXPECT_EQ(Document(), "hello") << "the relocations' bodies are dropped";
    EXPECT_EQ(Cli.CurrentUrl, server.Url("/c"));
    // Only the final document raises DocBegin, so a listener is not told of the bodies that are
    // thrown away.
    EXPECT_EQ(Events("DocBegin").size(), 1u);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    const std::string sent = server.Request(0);
    EXPECT_NE(sent.find("GET /b HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(sent.find("GET /c HTTP/1.1\r\n"), std::string::npos);
}

TEST_F(KeepAlive, ComponentsSharingAPoolTakeEachOthersConnections)
{
    // Sharing comes from handing the same pool object to both components; each of them holds a
    // reference to it.
    auto pool = std::make_shared<THttpConnectionPool>();
    Cli.ConnectionPool = pool;
    THttpCli other;
    other.KeepAlive = true;
    other.ConnectionPool = pool;
    // This component does not come from the fixture, so its time limit and its stream are set by
    // hand.
    other.Timeout = 10;
    TMemoryStream otherDoc;
    other.ResponseStream = &otherDoc;
    TScriptedServer server(TScript().ReadHeader().Send(Hello).ReadHeader().Send(Hello).HoldOpen());

    ASSERT_EQ(Fetch(server, "/mine"), 0);
    EXPECT_EQ(pool->IdleCount(), 1);
    other.URL = server.Url("/yours");
    other.RequestAndWait(THttpRequest::Get);
    // It is the first request of this component, so the connection can only be the one that Cli
    // opened and gave back.
    EXPECT_TRUE(other.ConnectionReused);
    EXPECT_EQ(std::string(otherDoc.Memory(), static_cast<size_t>(otherDoc.Size())), "hello");
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(pool->IdleCount(), 1);
    // OpenCount includes idle connections, so it stays at 1 between requests and falls to 0 once
    // CloseIdle has closed the only one.
    EXPECT_EQ(pool->OpenCount(), 1);
    pool->CloseIdle();
    EXPECT_EQ(pool->OpenCount(), 0);
    ASSERT_TRUE(server.WaitForConnections(1));
}

TEST_F(KeepAlive, APoolBoundsItsConnections)
{
    // One idle connection per origin, two in all: the third origin's
    // connection closes the oldest idle one.
    auto pool = std::make_shared<THttpConnectionPool>(THttpConnectionPool::TLimits{1, 2, 118});
    Cli.ConnectionPool = pool;
    // Each server listens on its own port and so is an origin of its own, which keeps the limit of
    // one per origin from playing a part here.
    TScriptedServer a(TScript().ReadHeader().Send(Hello).HoldOpen());
    TScriptedServer b(TScript().ReadHeader().Send(Hello).HoldOpen());
    TScriptedServer c(TScript().ReadHeader().Send(Hello).HoldOpen());
    ASSERT_EQ(Fetch(a, "/"), 0);
    ASSERT_EQ(Fetch(b, "/"), 0);
    EXPECT_EQ(pool->IdleCount(), 2);
    ASSERT_EQ(Fetch(c, "/"), 0);
    // The count stays at 2 because a's connection made room for c's: idle are now those of b and
    // c.
    EXPECT_EQ(pool->IdleCount(), 2);
    EXPECT_TRUE(a.WaitForConnections(1)) << "the oldest idle connection was closed";
    // Together with the check before, this shows that the oldest connection was chosen and that
    // one was enough.
    EXPECT_EQ(b.Connections().at(0).ClientClosed, false);
}

TEST_F(KeepAlive, AnIdleConnectionThatItsServerClosesIsDropped)
{
    auto pool = std::make_shared<THttpConnectionPool>();
    Cli.ConnectionPool = pool;
    TScriptedServer server({TScript().ReadHeader().Send(Hello).Close(), TScript::Respond(Hello)});
    ASSERT_EQ(Fetch(server, "/1"), 0);
    // The pool learns of the close only while events are handled, so the loop gives it up to 100
    // turns and stops as soon as nothing is idle.
    for (int i = 0; i < 100 && pool->IdleCount() > 0; ++i)
        WaitForEvents(20);
    EXPECT_EQ(pool->IdleCount(), 0);
    ASSERT_EQ(Fetch(server, "/2"), 0);
    // The dead connection has left the pool before the second request starts, so a new one is
    // opened from the outset and no retry is needed.
    EXPECT_FALSE(Cli.ConnectionReused);
}

} // namespace
