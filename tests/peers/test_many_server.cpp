// The many-connection server as a plain client sees it: what each path
// answers and how the connection ends, answers held until enough requests
// are in, and the counts the tests of many transfers read.
#include "support/TManyServer.h"
#include "support/TRawClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint16_t PortOf(const TManyServer& server)
{
    return static_cast<std::uint16_t>(std::stoi(server.Port()));
}

std::string Get(const std::string& path)
{
    return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// Bounded: the server's counters move on its own thread.
bool WaitFor(const std::function<bool()>& done, int limitMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct TAnswerCase {
    std::string Path;
    std::string Expected; // the whole answer
};

void PrintTo(const TAnswerCase& c, std::ostream* os) { *os << c.Path; }

std::string Ok(const std::string& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ManyServerAnswer : public testing::TestWithParam<TAnswerCase> {};

// Each answer is whole, then the server closes its end in order.
TEST_P(ManyServerAnswer, IsWholeAndEndsInAnOrderlyClose)
{
    TManyServer server;
    ASSERT_TRUE(server.Listening());
    TRawClient client("127.0.0.1", PortOf(server));
    client.Send(Get(GetParam().Path));
    const TReadResult r = client.ReadAll(10000);
    EXPECT_EQ(r.End, TReadEnd::Closed) << ReadEndName(r.End);
    EXPECT_TRUE(r.Bytes == GetParam().Expected) << r.Bytes.size() << " bytes: " << r.Bytes.substr(0, 80);
    EXPECT_EQ(server.RequestsFor(GetParam().Path), 1u);
    EXPECT_EQ(server.Failures(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ManyServerAnswer,
    testing::Values(TAnswerCase{"/doc/a", Ok(TManyServer::DocumentOf("a"))},
                    TAnswerCase{"/doc/7?x=1", Ok(TManyServer::DocumentOf("7"))},
                    TAnswerCase{"/size/100000/big", Ok(TManyServer::SizedDocumentOf(100000, "big"))},
                    TAnswerCase{"/slow/50/late", Ok(TManyServer::DocumentOf("late"))},
                    TAnswerCase{"/status/503/down",
                                "HTTP/1.0 503 Scripted Failure\r\nContent-Length: 18\r\n\r\nerror page of down"},
                    TAnswerCase{"/slowstatus/50/404/gone",
                                "HTTP/1.0 404 Scripted Failure\r\nContent-Length: 18\r\n\r\nerror page of gone"},
                    TAnswerCase{"/silent/quiet", ""},
                    TAnswerCase{"/nothing/here", "HTTP/1.0 404 Not Found\r\n\r\n"}));

TEST(ManyServerDocument, DiffersFromNameToNameAndHoldsEveryByteValue)
{
    std::vector<std::string> documents;
    size_t longest = 0;
    for (int i = 0; i < 300; ++i) {
        documents.push_back(TManyServer::DocumentOf(std::to_string(i)));
        longest = std::max(longest, documents.back().size());
        EXPECT_EQ(documents.back(), TManyServer::DocumentOf(std::to_string(i))) << "the same every time";
    }
    for (size_t i = 1; i < documents.size(); ++i)
        EXPECT_NE(documents[i], documents[i - 1]) << i;
    for (int b = 0; b < 256; ++b)
        EXPECT_NE(documents[0].find(static_cast<char>(b)), std::string::npos) << b;
    // Some are longer than one read of most clients.
    EXPECT_GT(longest, 40000u);
    EXPECT_EQ(TManyServer::SizedDocumentOf(5, "x"), TManyServer::DocumentOf("x").substr(0, 5));
}

// /partial and /hang keep the connection open (and counted) until the client
// goes; a whole answer is no longer counted.
TEST(ManyServerOpen, CountsWhatAwaitsAnAnswerOrTheClient)
{
    TManyServer server;
    ASSERT_TRUE(server.Listening());
    TRawClient partial("127.0.0.1", PortOf(server));
    TRawClient hanging("127.0.0.1", PortOf(server));
    partial.Send(Get("/partial/p"));
    hanging.Send(Get("/hang"));
    const TReadResult begun = partial.ReadSome();
    EXPECT_EQ(begun.Bytes, "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    EXPECT_EQ(partial.ReadSome(200).End, TReadEnd::TimedOut);
    EXPECT_EQ(hanging.ReadSome(200).End, TReadEnd::TimedOut);
    {
        // Answered whole: no longer counted, though the client is still there.
        TRawClient done("127.0.0.1", PortOf(server));
        done.Send(Get("/doc/d"));
        EXPECT_EQ(done.ReadAll().End, TReadEnd::Closed);
        EXPECT_TRUE(WaitFor([&] { return server.Open() == 2; })) << server.Open();
    }
    EXPECT_TRUE(WaitFor([&] { return server.Open() == 2; })) << server.Open();
    EXPECT_EQ(server.Accepted(), 3u);
    EXPECT_EQ(server.Requests(), 3u);
    EXPECT_GE(server.MaxOpen(), 2u);
    EXPECT_LE(server.MaxOpen(), 3u);
    partial.Close();
    hanging.Close();
    EXPECT_TRUE(WaitFor([&] { return server.Open() == 0; })) << server.Open();
    EXPECT_EQ(server.Failures(), "");
}

// With a hold of three, no answer leaves before the third request is in;
// with a hold until Release, none before it.
TEST(ManyServerHold, AnswersWaitForTheRequestsOrTheRelease)
{
    for (const int holdUntil : {3, -1}) {
        SCOPED_TRACE(holdUntil);
        TManyServer server(holdUntil);
        ASSERT_TRUE(server.Listening());
        std::vector<std::unique_ptr<TRawClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<TRawClient>("127.0.0.1", PortOf(server)));
            clients.back()->Send(Get("/doc/" + std::to_string(i)));
            if (i < 2) {
                EXPECT_EQ(clients.front()->ReadSome(200).End, TReadEnd::TimedOut) << i;
            }
        }
        ASSERT_TRUE(WaitFor([&] { return server.Requests() == 3; }));
        if (holdUntil < 0) {
            EXPECT_EQ(clients.front()->ReadSome(200).End, TReadEnd::TimedOut);
            EXPECT_EQ(server.Open(), 3u);
            server.Release();
        }
        for (int i = 0; i < 3; ++i) {
            const TReadResult r = clients[static_cast<size_t>(i)]->ReadAll();
            EXPECT_EQ(r.End, TReadEnd::Closed) << i;
            EXPECT_TRUE(r.Bytes == Ok(TManyServer::DocumentOf(std::to_string(i)))) << i;
        }
        EXPECT_EQ(server.MaxOpen(), 3u);
    }
}

// A hold gives way after its limit even when the requests never all come.
TEST(ManyServerHold, GivesWayAfterItsLimit)
{
    TManyServer server(5, 300);
    TRawClient client("127.0.0.1", PortOf(server));
    client.Send(Get("/doc/alone"));
    const TReadResult r = client.ReadAll(10000);
    EXPECT_EQ(r.End, TReadEnd::Closed);
    EXPECT_TRUE(r.Bytes == Ok(TManyServer::DocumentOf("alone")));
}

// Stop closes every connection, also those held open, and later connects
// are refused.
TEST(ManyServerStop, ClosesEveryConnection)
{
    auto server = std::make_unique<TManyServer>();
    const std::uint16_t port = PortOf(*server);
    TRawClient hanging("127.0.0.1", port);
    hanging.Send(Get("/hang"));
    ASSERT_TRUE(WaitFor([&] { return server->Requests() == 1; }));
    server->Stop();
    EXPECT_EQ(hanging.ReadAll().End, TReadEnd::Closed);
    EXPECT_NE(TRawClient::ConnectError("127.0.0.1", port), 0);
}

// Reads until n bytes have come, the peer ends, or 5 s pass.
TReadResult ReadBytes(TRawClient& client, size_t n)
{
    TReadResult all;
    while (all.Bytes.size() < n) {
        const TReadResult r = client.ReadSome();
        all.Bytes += r.Bytes;
        all.End = r.End;
        if (r.End != TReadEnd::Data)
            break;
    }
    return all;
}

std::string Ok11(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Kept: the requests of one connection, each after the answer before it or
// all sent at once (a body of a request dropped on the way), are answered in
// HTTP/1.1 in their order, and the connection stays open and counted until
// the client goes.
TEST(ManyServerKeep, AnswersEveryRequestOfAConnectionInItsOrder)
{
    const std::string post = "POST /doc/p HTTP/1.1\r\nHost: h\r\nCONTENT-LENGTH: 25\r\n\r\nGET /doc/not HTTP/1.1\r\n\r\n";
    const std::string get = "GET /doc/a HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string missing = "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string head = "HEAD /doc/h HTTP/1.1\r\n\r\n";
    const std::string okH = Ok11(TManyServer::DocumentOf("h"));
    const std::vector<std::string> requests = {get, post, missing, head,
                                               "GET /slow/30/b HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"};
    const std::vector<std::string> answers = {Ok11(TManyServer::DocumentOf("a")), Ok11(TManyServer::DocumentOf("p")),
                                              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                                              okH.substr(0, okH.find("\r\n\r\n") + 4), Ok11(TManyServer::DocumentOf("b"))};
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "sent at once" : "one after another");
        TManyServer server(0, 60000, TManyKeep::Http11);
        TRawClient client("127.0.0.1", PortOf(server));
        std::string all, expected;
        for (size_t i = 0; i < requests.size(); ++i) {
            expected += answers[i];
            all += requests[i];
            if (!atOnce) {
                client.Send(requests[i]);
                const TReadResult r = ReadBytes(client, answers[i].size());
                EXPECT_EQ(r.End, TReadEnd::Data) << i;
                EXPECT_TRUE(r.Bytes == answers[i]) << i << ": " << r.Bytes.substr(0, 80);
            }
        }
        if (atOnce) {
            client.Send(all);
            const TReadResult r = ReadBytes(client, expected.size());
            EXPECT_TRUE(r.Bytes == expected) << r.Bytes.size() << " bytes of " << expected.size();
        }
        EXPECT_EQ(client.ReadSome(100).End, TReadEnd::TimedOut);
        EXPECT_EQ(server.Accepted(), 1u);
        EXPECT_EQ(server.Requests(), 5u);
        EXPECT_EQ(server.Reused(), 4u);
        EXPECT_EQ(server.RequestsFor("/doc/not"), 0u);
        EXPECT_EQ(server.Open(), 1u);
        client.Close();
        EXPECT_TRUE(WaitFor([&] { return server.Open() == 0; })) << server.Open();
        EXPECT_EQ(server.Failures(), "");
    }
}

// On a kept connection the answer waits for the request's body, as a server
// that reads its request first: a client still sending would not keep it.
TEST(ManyServerKeep, AnswersOnceTheBodyHasCome)
{
    TManyServer server(0, 60000, TManyKeep::Http11);
    TRawClient client("127.0.0.1", PortOf(server));
    client.Send("POST /doc/p HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
    EXPECT_EQ(client.ReadSome(200).End, TReadEnd::TimedOut);
    client.Send("56789");
    const std::string expected = Ok11(TManyServer::DocumentOf("p"));
    const TReadResult r = ReadBytes(client, expected.size());
    EXPECT_TRUE(r.Bytes == expected) << r.Bytes.substr(0, 80);
    EXPECT_EQ(server.Failures(), "");
}

// What ends a connection after its answer even so: an HTTP/1.0 request, one
// that asks for the close, and a server that keeps nothing.
TEST(ManyServerKeep, ClosesWhatIsNotToBeKept)
{
    struct TCase {
        TManyKeep Keep;
        std::string Request;
        std::string Expected;
    };
    const std::string a = TManyServer::DocumentOf("a");
    const std::vector<TCase> cases = {
        {TManyKeep::Http11, Get("/doc/a"), Ok(a)},
        {TManyKeep::Http11, "GET /doc/a HTTP/1.1\r\nconnection:   Close \r\n\r\n", Ok11(a)},
        {TManyKeep::Http11, "GET /silent/a HTTP/1.1\r\n\r\n", ""},
        {TManyKeep::Never, "GET /doc/a HTTP/1.1\r\n\r\n", Ok(a)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Request);
        TManyServer server(0, 60000, c.Keep);
        TRawClient client("127.0.0.1", PortOf(server));
        client.Send(c.Request);
        const TReadResult r = client.ReadAll();
        EXPECT_EQ(r.End, TReadEnd::Closed) << ReadEndName(r.End);
        EXPECT_TRUE(r.Bytes == c.Expected) << r.Bytes.substr(0, 80);
        EXPECT_EQ(server.Reused(), 0u);
    }
}

// A client that goes before its request is whole is the one failure the
// server reports.
TEST(ManyServerFailures, NameARequestCutShort)
{
    TManyServer server;
    {
        TRawClient client("127.0.0.1", PortOf(server));
        client.Send("GET /doc/a HTTP/1.0\r\n");
    }
    EXPECT_TRUE(WaitFor([&] { return !server.Failures().empty(); }));
    EXPECT_EQ(server.Failures(), "a client closed before its request was whole\n");
}

} // namespace
