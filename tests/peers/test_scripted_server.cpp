// The scripted server: what the client sends is recorded byte for byte, the
// header is found in all its line-end forms without swallowing body bytes,
// pieces and pauses, reset, holding a connection open, one script per
// connection, time-outs, and stopping in the middle of a step.
#include "support/LoopbackNet.h"
#include "support/TRawClient.h"
#include "support/TScriptedServer.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using TClock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so 300 is returned only once 300 full milliseconds have
// passed. The steady clock keeps changes of the system time out of the measurement.
long long MsSince(TClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

// The zero byte is added as a string of its own, because a literal converted to std::string would
// end at it.
const std::string KRequest = "GET /a%20b HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Zero: a" + std::string(1, '\0') + "b\r\n\r\n";
// The explicit 16 counts five special bytes and the eleven of " zero bytes", so the leading zero
// does not end the string. The line ends inside and after it would reveal any conversion of the
// body.
const std::string KResponse = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
                              + std::string("\0\r\n\xff\x01 zero bytes", 16) + "\n\n";

// The parameter chooses the loopback address: true for ::1, false for 127.0.0.1.
class ScriptedServerFamily : public ::testing::TestWithParam<bool> {};

} // namespace

TEST_P(ScriptedServerFamily, RecordsRequestAndSendsResponseByteExactly)
{
    const bool ipv6 = GetParam();
    if (ipv6 && !IPv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 on this machine";
    TScriptedServerOptions options;
    options.IPv6 = ipv6;
    TScriptedServer server(TScript::Respond(KResponse), options);
    EXPECT_EQ(server.Host(), ipv6 ? "::1" : "127.0.0.1");
    // A URL needs brackets around an IPv6 address, while Host() returns it bare, as a connect
    // wants it.
    EXPECT_EQ(server.Url("/x"), std::string("http://") + (ipv6 ? "[::1]:" : "127.0.0.1:")
                                    + std::to_string(server.Port()) + "/x");

    TRawClient client(server.Host(), server.Port());
    // In pieces that cut the request anywhere, a zero byte included.
    client.Send(KRequest.substr(0, 7));
    // The first cut, after 7 bytes, falls inside "%20". This piece ends after byte 37, between the
    // CR and the LF of the Host line, and the zero byte follows in the third.
    client.Send(KRequest.substr(7, 30));
    client.Send(KRequest.substr(37));
    const TReadResult read = client.ReadAll();
    EXPECT_EQ(read.End, TReadEnd::Closed) << ReadEndName(read.End);
    EXPECT_EQ(read.Bytes, KResponse);
    // ClientClosed is expected in the record, so the client has to go before the wait for the
    // server's end.
    client.Close();

    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Request(0), KRequest);
    const std::vector<TConnectionRecord> records = server.Connections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].Completed);
    EXPECT_TRUE(records[0].ClientClosed);
    EXPECT_TRUE(records[0].Scripted);
    EXPECT_EQ(server.Failures(), "");
}

// The generator names the two instances IPv4 and IPv6 instead of by index.
INSTANTIATE_TEST_SUITE_P(Loopback, ScriptedServerFamily, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(ScriptedServer, HeaderEndsAtFirstEmptyLineInEveryLineEndForm)
{
    struct TCase {
        const char* Name;
        std::string Header;
    };
    const TCase cases[] = {
        {"CRLF CRLF", "GET / HTTP/1.0\r\nA: b\r\n\r\n"},
        {"LF LF", "GET / HTTP/1.0\nA: b\n\n"},
        {"LF CRLF", "GET / HTTP/1.0\nA: b\n\r\n"},
        {"CRLF LF", "GET / HTTP/1.0\r\nA: b\r\n\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedServerOptions options;
        // Must stay well above the 300 ms of silence below, during which the server waits in
        // ReadBytes(1).
        options.StepTimeoutMs = 2000;
        TScript script;
        // The two letters show where the header ended. If ReadHeader took one byte too many,
        // ReadBytes(3) would find two and "A" would not come. If it stopped one byte early, a byte
        // would be left over and "B" would come before the "!" is sent.
        script.ReadHeader().ReadBytes(3).Send("A").ReadBytes(1).Send("B").Close();
        TScriptedServer server(script, options);
        TRawClient client("127.0.0.1", server.Port());
        // Header and the first body bytes in one piece: ReadHeader must
        // leave "xyz" to ReadBytes(3), neither more nor less.
        client.Send(c.Header + "xyz");
        TReadResult first = client.ReadSome();
        // ASSERT, because the steps after it make sense only once the first three body bytes have
        // been consumed.
        ASSERT_EQ(first.Bytes, "A") << ReadEndName(first.End);
        // "B" may only come after the one byte that has not been sent yet.
        const TReadResult early = client.ReadSome(300);
        EXPECT_EQ(early.End, TReadEnd::TimedOut) << "got " << early.Bytes;
        client.Send("!");
        const TReadResult rest = client.ReadAll();
        EXPECT_EQ(rest.Bytes, "B");
        EXPECT_EQ(rest.End, TReadEnd::Closed);
        client.Close();
        ASSERT_TRUE(server.WaitDone());
        // The record holds header and body together in the order sent, however the steps divided
        // them.
        EXPECT_EQ(server.Request(0), c.Header + "xyz!");
        EXPECT_EQ(server.Failures(), "");
    }
}

TEST(ScriptedServer, ReadHeaderDoesNotWaitForMoreThanTheHeader)
{
    TScriptedServerOptions options;
    // The client sends nothing after its header and keeps the connection open. A ReadHeader that
    // wanted more would run into this limit and show up in Failures().
    options.StepTimeoutMs = 2000;
    TScriptedServer server(TScript::Respond("answer"), options);
    TRawClient client("127.0.0.1", server.Port());
    client.Send("HEAD / HTTP/1.0\r\n\r\n");
    const TReadResult read = client.ReadAll();
    EXPECT_EQ(read.Bytes, "answer");
    EXPECT_EQ(read.End, TReadEnd::Closed);
    client.Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), "");
}

TEST(ScriptedServer, ReadBytesCollectsAPostBodySentInChunks)
{
    const std::string body = RandomTestBytes(20000, 7);
    const std::string header = "POST /form HTTP/1.0\r\nContent-Length: 20000\r\n\r\n";
    TScript script;
    // The script names the number of body bytes itself; ReadBytes has to gather them over several
    // receives before "done" is sent.
    script.ReadHeader().ReadBytes(body.size()).Send("HTTP/1.0 200 OK\r\n\r\ndone").Close();
    TScriptedServer server(script);
    TRawClient client("127.0.0.1", server.Port());
    client.Send(header);
    // 20000 bytes go out as 8193, 8193 and 3614; substr shortens the last piece by itself.
    for (std::size_t at = 0; at < body.size(); at += 8193)
        client.Send(body.substr(at, 8193));
    const TReadResult read = client.ReadAll();
    EXPECT_EQ(read.Bytes, "HTTP/1.0 200 OK\r\n\r\ndone");
    client.Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Request(0), header + body);
    EXPECT_EQ(server.Failures(), "");
}

TEST(ScriptedServer, PiecesAndPausesDelayTheRestOfTheResponse)
{
    const std::string response = "HTTP/1.0 200 OK\r\n\r\nbody";
    struct TCase {
        const char* Name;
        TScript Script;
        long long AtLeastMs;   // the pauses the script must have made
    };
    // Each bound is the sum of the pauses. Cuts at 16 and 17 leave the CR at the end of the first
    // piece and the LF alone in the second: three pieces, two pauses of 150 ms. The 23 bytes in
    // twos make 12 pieces with 11 pauses of 10 ms, so 110. The empty send must neither fail nor
    // end the connection.
    TCase cases[] = {
        {"split between CR and LF", TScript().ReadHeader().SendSplitAt(response, {16, 17}, 150), 300},
        {"two bytes at a time", TScript().ReadHeader().SendInPieces(response, 2, 10), 10 * 11},
        {"pause step", TScript().ReadHeader().Send(response.substr(0, 5)).Pause(250).Send(response.substr(5)), 250},
        {"empty send", TScript().ReadHeader().Send("").Send(response), 0},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedServer server(c.Script);
        TRawClient client("127.0.0.1", server.Port());
        // Taken before the request is sent. The pauses start only after ReadHeader has seen it, so
        // they lie wholly inside the measured time.
        const auto start = TClock::now();
        client.Send("GET / HTTP/1.0\r\n\r\n");
        const TReadResult read = client.ReadAll();
        // A lower bound only: the server cannot have sent the last piece
        // before its pauses were over, however slow this machine is.
        EXPECT_GE(MsSince(start), c.AtLeastMs);
        EXPECT_EQ(read.Bytes, response);
        // None of these scripts has a Close step: reaching the end of the script closes the
        // connection in order too.
        EXPECT_EQ(read.End, TReadEnd::Closed);
        client.Close();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), "");
    }
}

TEST(ScriptedServer, LargeResponseReachesASlowReaderWhole)
{
    // 5 << 20 is 5242880 bytes, more than the socket buffers usually take at once, so the server
    // has to keep sending while the client reads.
    const std::string body = RandomTestBytes(5 << 20, 3);
    TScriptedServer server(TScript::Respond(body));
    TRawClient client("127.0.0.1", server.Port());
    client.Send("GET /big HTTP/1.0\r\n\r\n");
    // Both this read and the wait for the server get 30 s because of the size.
    const TReadResult read = client.ReadAll(30000);
    EXPECT_EQ(read.End, TReadEnd::Closed);
    EXPECT_TRUE(read.Bytes == body) << read.Bytes.size() << " bytes received";
    client.Close();
    ASSERT_TRUE(server.WaitDone(30000));
    EXPECT_EQ(server.Failures(), "");
}

TEST(ScriptedServer, ResetStepEndsTheConnectionWithAReset)
{
    const std::string partial = "HTTP/1.0 200 OK\r\n\r\npart of the bo";
    TScript script;
    // The pause gives the client time to receive the first part, since a reset may discard data
    // that has not been read yet.
    script.ReadHeader().Send(partial).Pause(100).Reset();
    TScriptedServer server(script);
    TRawClient client("127.0.0.1", server.Port());
    client.Send("GET / HTTP/1.0\r\n\r\n");
    const TReadResult read = client.ReadAll();
    EXPECT_EQ(read.End, TReadEnd::Reset) << ReadEndName(read.End);
    // Compares only as many bytes as arrived. How much survives the reset is not fixed, so any
    // prefix passes, even an empty one.
    EXPECT_EQ(partial.compare(0, read.Bytes.size(), read.Bytes), 0) << "not a prefix: " << read.Bytes;
    ASSERT_TRUE(server.WaitDone());
    // A reset the script asked for counts as a completed script, not as a failure.
    EXPECT_TRUE(server.Connections()[0].Completed);
}

TEST(ScriptedServer, HoldOpenAnswersNothingUntilTheClientCloses)
{
    TScript script;
    script.ReadHeader().HoldOpen();
    TScriptedServer server(script);
    TRawClient client("127.0.0.1", server.Port());
    client.Send("GET /slow HTTP/1.0\r\n\r\n");
    const TReadResult nothing = client.ReadSome(300);
    EXPECT_EQ(nothing.End, TReadEnd::TimedOut) << "got " << nothing.Bytes;
    // No step asks for these bytes, yet the record below contains them: HoldOpen goes on receiving
    // while it waits for the close.
    client.Send("late");
    client.Close();
    ASSERT_TRUE(server.WaitDone());
    const TConnectionRecord record = server.Connections().at(0);
    EXPECT_TRUE(record.Completed);
    EXPECT_TRUE(record.ClientClosed);
    EXPECT_EQ(record.Received, "GET /slow HTTP/1.0\r\n\r\nlate");
}

TEST(ScriptedServer, HoldOpenGivesUpAtItsLimitAndSaysSo)
{
    TScript script;
    // The client does not close here, so the 200 ms limit has to end the step. ReadAll then
    // returns because the server closes.
    script.ReadHeader().HoldOpen(200);
    TScriptedServer server(script);
    TRawClient client("127.0.0.1", server.Port());
    client.Send("GET / HTTP/1.0\r\n\r\n");
    const TReadResult read = client.ReadAll();
    EXPECT_EQ(read.End, TReadEnd::Closed);
    ASSERT_TRUE(server.WaitDone());
    const TConnectionRecord record = server.Connections().at(0);
    EXPECT_FALSE(record.Completed);
    EXPECT_FALSE(record.ClientClosed);
    EXPECT_NE(record.Failure.find("did not close within 200 ms"), std::string::npos) << record.Failure;
}

TEST(ScriptedServer, EachConnectionRunsItsOwnScriptInTurn)
{
    // Scripts are handed out by order of connection: the first gets the redirect, the second the
    // document. The test requests /two itself, as HttpGet10 does not follow the Location.
    TScriptedServer server({
        TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /two\r\n\r\n"),
        TScript::Respond("HTTP/1.0 200 OK\r\n\r\nsecond"),
    });
    const TRawResponse one = HttpGet10(server.Port(), "/one");
    const TRawResponse two = HttpGet10(server.Port(), "/two");
    EXPECT_EQ(one.Status, 302);
    // Asked for in lower case although the script sends "Location": the lookup ignores case.
    EXPECT_EQ(one.Field("location"), "/two");
    EXPECT_EQ(two.Body, "second");
    ASSERT_TRUE(server.WaitDone());
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the
    // request starts with this line.
    EXPECT_EQ(server.Request(0).rfind("GET /one HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(server.Request(1).rfind("GET /two HTTP/1.0\r\n", 0), 0u);
    // Has to be checked before the extra connection, which adds a failure of its own.
    EXPECT_EQ(server.Failures(), "");

    // One more than scripted: taken, closed at once, and reported.
    TRawClient extra("127.0.0.1", server.Port());
    extra.Send("GET /three HTTP/1.0\r\n\r\n");
    const TReadResult read = extra.ReadAll();
    // Both ends are allowed: closing a socket with unread request bytes sends a reset, and whether
    // the request has arrived by then depends on timing.
    EXPECT_TRUE(read.End == TReadEnd::Closed || read.End == TReadEnd::Reset) << ReadEndName(read.End);
    EXPECT_EQ(read.Bytes, "");
    ASSERT_TRUE(server.WaitForConnections(3));
    EXPECT_EQ(server.ConnectionCount(), 3u);
    EXPECT_FALSE(server.Connections()[2].Scripted);
    // Connections are counted from 0, so the third one is reported as connection 2.
    EXPECT_NE(server.Failures().find("connection 2: unexpected connection"), std::string::npos) << server.Failures();
}

TEST(ScriptedServer, RepeatLastScriptServesEveryLaterConnection)
{
    TScriptedServerOptions options;
    options.RepeatLastScript = true;
    // The first script serves one connection and the last one all that follow. The 24 rounds below
    // plus the first exchange make the 25 connections waited for.
    TScriptedServer server({TScript::Respond("first"), TScript::Respond("again")}, options);
    EXPECT_EQ(HttpExchange(server.Port(), "GET / HTTP/1.0\r\n\r\n").Raw, "first");
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(HttpExchange(server.Port(), "GET / HTTP/1.0\r\n\r\n").Raw, "again");
    ASSERT_TRUE(server.WaitForConnections(25));
    EXPECT_EQ(server.Failures(), "");
}

TEST(ScriptedServer, ReadStepsFailWhenTheClientStallsOrLeaves)
{
    struct TCase {
        const char* Name;
        TScript Script;
        std::string Sent;
        bool CloseEarly;
        const char* Failure;
        bool ClientClosed;
    };
    // Steps are numbered from 1 in the messages. "GET / HTTP/1.0" and its CRLF are 16 bytes that
    // never become a header. In the second case ReadHeader has consumed the header, so only the 5
    // body bytes of the wanted 10 are left.
    TCase cases[] = {
        {"header never ends", TScript().ReadHeader(), "GET / HTTP/1.0\r\n", false,
         "step 1 ReadHeader: nothing more for 200 ms with 16 unconsumed bytes", false},
        {"body cut short", TScript().ReadHeader().ReadBytes(10), "POST / HTTP/1.0\r\n\r\n12345", true,
         "step 2 ReadBytes: client closed with 5 unconsumed bytes", true},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedServerOptions options;
        options.StepTimeoutMs = 200;
        TScriptedServer server(c.Script, options);
        TRawClient client("127.0.0.1", server.Port());
        client.Send(c.Sent);
        if (c.CloseEarly) {
            client.Close();
        } else {
            // The stalled client stays open and reads until the server gives up, which is why
            // ClientClosed must be false in this case.
            const TReadResult read = client.ReadAll();
            EXPECT_EQ(read.End, TReadEnd::Closed);
        }
        ASSERT_TRUE(server.WaitDone());
        const TConnectionRecord record = server.Connections().at(0);
        EXPECT_FALSE(record.Completed);
        EXPECT_EQ(record.Failure, c.Failure);
        EXPECT_EQ(record.ClientClosed, c.ClientClosed);
        // Bytes that no step could consume are still part of the record.
        EXPECT_EQ(record.Received, c.Sent);
    }
}

TEST(ScriptedServer, StopInterruptsAStepAndClosesTheConnection)
{
    TScript script;
    // A minute is far longer than the test should run, so it is Stop that has to end this step.
    script.ReadHeader().HoldOpen(60000);
    TScriptedServer server(script);
    TRawClient client("127.0.0.1", server.Port());
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    client.Send(request);
    // The header must be in before Stop, or the failure would name another step.
    ASSERT_TRUE(server.WaitForReceived(0, request.size()));
    server.Stop();
    // Everything was received before Stop, but the end may still be seen as a close or as a reset,
    // so both pass.
    const TReadResult read = client.ReadAll();
    EXPECT_TRUE(read.End == TReadEnd::Closed || read.End == TReadEnd::Reset) << ReadEndName(read.End);
    const TConnectionRecord record = server.Connections().at(0);
    EXPECT_FALSE(record.Completed);
    EXPECT_EQ(record.Failure, "step 2 HoldOpen: server stopped");
    server.Stop();   // a second time does nothing
}

TEST(ScriptedServer, ScriptsRefuseStepsThatCannotRun)
{
    // Close, Reset and HoldOpen each end a script. Adding a step behind one throws while the
    // script is being built, before any server runs it.
    EXPECT_THROW(TScript().Close().Send("x"), std::logic_error);
    EXPECT_THROW(TScript().Reset().ReadHeader(), std::logic_error);
    EXPECT_THROW(TScript().HoldOpen().Pause(1), std::logic_error);
    // Cuts must rise and lie inside the text: for "abc" only 1 and 2 are possible. A cut at 0 or 3
    // would make an empty piece, and so a size of 0 is refused as well.
    EXPECT_THROW(TScript().SendSplitAt("abc", {0}), std::invalid_argument);
    EXPECT_THROW(TScript().SendSplitAt("abc", {2, 1}), std::invalid_argument);
    EXPECT_THROW(TScript().SendSplitAt("abc", {3}), std::invalid_argument);
    EXPECT_THROW(TScript().SendInPieces("abc", 0), std::invalid_argument);
    // SendInPieces becomes a single step with computed cuts: "abcde" in twos is cut at 2 and 4,
    // giving "ab", "cd" and "e".
    EXPECT_EQ(TScript().SendInPieces("abcde", 2).Steps().at(0).Cuts, (std::vector<std::size_t>{2, 4}));
}
