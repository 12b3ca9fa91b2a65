// What THttpCli sends, end to end against scripted loopback servers: the
// request header byte for byte, the posted data behind it (also when the
// server moves a POST elsewhere), and the control bytes that are refused
// before anything is sent.
#include "THttpCli.h"

#include "RequestFixture.h"
#include "support/TScriptedServer.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// ---- The request header ----------------------------------------------------
// Which fields a header holds is read without a connection
// (test_http_request_header); here, that the lines go out byte for byte,
// each through OnCommand, and the posted data behind them.

struct HeaderCase {
    // Printed as the parameter's text and added to a failing comparison.
    const char* why;
    THttpRequest kind;
    // The server is passed in because its address is not known until it runs; the proxy case needs
    // it.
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
    // Writing leaves the position behind the last byte, and a post starts from the current
    // position, so without this nothing would be sent.
    post.SetPosition(0);
    Cli.PostStream = &post;
    Cli.URL = server.Url("/p");
    // Runs after the common settings so that a case can replace them, the URL among them. The post
    // stream is set for the GET cases too and must add nothing to what they send.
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
                       // The proxy is given here as host and port in one string, in place of a
                       // separate ProxyPort.
                       cli.Proxy = server.HostPort();
                       // The name and password in the URL must not show in the request line or the
                       // Host field; they come out as the Authorization field.
                       cli.URL = "http://user:pw@origin.test:8080/x?y=1";
                       cli.Sender = "me@here";
                       cli.Reference = "http://ref/";
                       cli.NoCache = true;
                       // Counted in days; 37382 comes out as 6 May 2002 in If-Modified-Since.
                       cli.ModifiedSince = 37382; // a whole day: midnight still counts
                       cli.ProxyUsername = "pu";
                       cli.ProxyPassword = "pp";
                       cli.Cookie = "id=7";
                       // A begin without an end asks for the rest of the document: "bytes=100-".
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
                       // The line is handed over by reference, without its line end, and sent as
                       // the handler leaves it, so a cleared line still sends its CR LF.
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
                   }},
        HeaderCase{"extra lines: in place of the component's, removing one, empty, after; each through OnCommand",
                   THttpRequest::Get,
                   [](THttpCli& cli, const TScriptedServer&) {
                       // Names are compared without regard to case. "accept:" with a value takes
                       // the place of the built-in Accept line, "User-Agent:" without one drops
                       // that line, "X-Empty;" asks for a field with an empty value, and Host is
                       // replaced where it stood.
                       cli.ExtraHeaders = {"accept: application/json", "User-Agent:", "X-Empty;", "Host: example.test"};
                       // The handler looks for "X-Empty:", so the semicolon must have become a
                       // colon before OnCommand is called.
                       cli.OnCommand = [](THttpCli*, std::string& s) {
                           if (s == "X-Empty:")
                               s += " seen";
                       };
                   },
                   [](const TScriptedServer&) {
                       return std::string("GET /p HTTP/1.0\r\naccept: application/json\r\nHost: example.test\r\n"
                                          "X-Empty: seen\r\n\r\n");
                   }}));

TEST_F(Request, ExtraLinesGoWithARelocatedRequestToo)
{
    TScript moved;
    moved.ReadHeader().Send("HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n").Close();
    TScriptedServer server({moved, TScript::Respond("HTTP/1.0 200 OK\r\n\r\ndone")});
    Cli.URL = server.Url("/first");
    Cli.ExtraHeaders = {"X-Token: 7", "Accept:"};
    EXPECT_EQ(Run(), 0) << Message;
    EXPECT_EQ(Document(), "done");
    ASSERT_TRUE(server.WaitDone());
    ASSERT_EQ(server.ConnectionCount(), 2u);
    // Starts at "User" because "Accept:" without a value removes the first default field. X-Token
    // replaces no built-in line and so goes to the end.
    const std::string rest = DefaultFields.substr(DefaultFields.find("User")) + "Host: 127.0.0.1\r\nX-Token: 7\r\n\r\n";
    EXPECT_EQ(server.Request(0), "GET /first HTTP/1.0\r\n" + rest);
    EXPECT_EQ(server.Request(1), "GET /next HTTP/1.0\r\n" + rest);
}

// Credentials of the caller's own lines are for the host they were written
// for: a relocation to another origin (host, port or scheme) leaves them out.
TEST_F(Request, ExtraCredentialLinesStayWithTheirOrigin)
{
    TScriptedServer other(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nthere"));
    TScript moved;
    moved.ReadHeader().Send("HTTP/1.0 302 Found\r\nLocation: /same\r\n\r\n").Close();
    TScript movedAway;
    movedAway.ReadHeader()
        .Send("HTTP/1.0 302 Found\r\nLocation: http://localhost:" + std::to_string(other.Port()) + "/away\r\n\r\n")
        .Close();
    TScriptedServer server({moved, movedAway});
    Cli.URL = server.Url("/first");
    // The second credential line is in lower case, to show that such names are recognised whatever
    // their case. X-Token is the counterpart: an ordinary field that must travel on.
    Cli.ExtraHeaders = {"Authorization: Bearer secret", "cookie: a=1", "X-Token: 7"};
    EXPECT_EQ(Run(), 0) << Message;
    EXPECT_EQ(Document(), "there");
    ASSERT_TRUE(server.WaitDone());
    ASSERT_TRUE(other.WaitDone());
    for (const std::string& sent : {server.Request(0), server.Request(1)}) {
        EXPECT_NE(sent.find("Authorization: Bearer secret\r\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find("cookie: a=1\r\n"), std::string::npos) << sent;
    }
    const std::string away = other.Request(0);
    EXPECT_EQ(away.find("Authorization"), std::string::npos) << away;
    EXPECT_EQ(away.find("cookie"), std::string::npos) << away;
    EXPECT_NE(away.find("X-Token: 7\r\n"), std::string::npos) << away;
}

// A line that is no header line is refused as a control byte is: before
// anything is sent, with nothing changed.
TEST_F(Request, ExtraLineThatIsNoHeaderLineIsRefusedBeforeAnythingIsSent)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    // The lines have, in turn, a blank inside the name, neither colon nor semicolon, and an empty
    // name.
    for (const char* line : {"No Token: x", "X-A", ": v"}) {
        Cli.URL = server.Url("/");
        // The bad line stands behind a good one, so checking the first line alone would not be
        // enough.
        Cli.ExtraHeaders = {"X-Fine: 1", line};
        try {
            // Get is called directly, because the exception itself is examined here, its code and
            // its text.
            Cli.Get();
            ADD_FAILURE() << "no exception for " << line;
        } catch (const EHttpException& e) {
            EXPECT_EQ(e.Code, THttpCli::RefusedCode) << line;
            EXPECT_EQ(e.Message.rfind("HTTP request refused: a line of ExtraHeaders ", 0), 0u) << e.Message;
        }
        EXPECT_EQ(Cli.State, HttpState::Ready);
    }
    // An empty log and no connection show that the refusal comes before the first event.
    EXPECT_TRUE(Log.empty());
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST_F(Request, RangeIsSentOnceAndAcceptRangesCleared)
{
    TScriptedServer server({TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"), TScript::Respond("HTTP/1.0 200 OK\r\n\r\n")});
    Cli.URL = server.Url("/r");
    // This property serves in both directions: the caller's value goes into the Range field, and
    // the begin of a response's Content-Range is stored in the same place.
    Cli.ContentRangeBegin = "5";
    Cli.AcceptRanges = "bytes";
    EXPECT_EQ(Run(), 0);
    // Cleared by the request, so that a second one does not ask for the same part again.
    EXPECT_EQ(Cli.ContentRangeBegin, "");
    EXPECT_EQ(Cli.AcceptRanges, "");
    EXPECT_EQ(Run(), 0);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_NE(server.Request(0).find("Range: bytes=5-\r\n"), std::string::npos);
    EXPECT_EQ(server.Request(1).find("Range:"), std::string::npos);
}

TEST_F(Request, CommandHandlerThatFillsTheLastLineTurnsItIntoAField)
{
    // No empty line ends this text, because the handler turns the last one into a field.
    const std::string expected = "GET /c HTTP/1.0\r\n" + DefaultFields + "Host: 127.0.0.1\r\nX-Extra: 1\r\n";
    TScript script;
    // The server has to count bytes here: waiting for the end of the header would not finish, as
    // its empty line is not sent.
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
    // The answer comes once all 20000 bytes are read, so the client has to finish sending before
    // it gets a status.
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

    // Content-Type goes between Accept and User-Agent, which is why the default fields are split
    // at "User"; Content-Length comes last.
    const std::string header = "POST /post HTTP/1.0\r\n" + DefaultFields.substr(0, DefaultFields.find("User"))
        + "Content-Type: application/x-www-form-urlencoded\r\n" + DefaultFields.substr(DefaultFields.find("User"))
        + "Host: 127.0.0.1\r\nContent-Length: 20000\r\n\r\n";
    EXPECT_EQ(server.Request(0), header + data);
    // SentCount counts the posted data without the header.
    EXPECT_EQ(Cli.SentCount, 20000);
    // 8193 + 8193 + 3614 = 20000: two full chunks and the remainder, with one event for each.
    EXPECT_EQ(Events("Send"), (Strings{"SendBegin", "SendData 8193", "SendData 8193", "SendData 3614", "SendEnd"}));
    EXPECT_EQ(Document(), "thanks");
}

TEST_F(Request, PostOfAnEmptyStreamSendsLengthZeroAndNoData)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    TMemoryStream post;
    // A stream is set but holds nothing. The length must still be sent, since it tells the server
    // that no body follows, and SendBegin and SendEnd still come as a pair without data between
    // them.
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
    // The body is read before the answer because closing a socket that holds unread data can reset
    // the connection and lose the response.
    moved.ReadHeader().ReadBytes(body.size()).Send("HTTP/1.0 " + std::to_string(c.status)
                                                    + " Moved\r\nLocation: /next\r\n\r\n").Close();
    // A second move of the same kind: a GET stays a GET, a repeated POST is repeated again.
    TScript movedAgain;
    movedAgain.ReadHeader();
    // A repeated POST brings its body again and the script must read it; for a GET, waiting for
    // these 7 bytes would not end.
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
    // Puts the path into the request line and adds the body. "/PATH" has five characters and is
    // found first in the request line, so the fields behind it stay as they are.
    const auto post_to = [&](const std::string& path) {
        std::string h = postHeader;
        h.replace(h.find("/PATH"), 5, path);
        return h + body;
    };
    EXPECT_EQ(server.Request(0), post_to("/form"));
    if (c.repeated) {
        // The first request has already read the stream to its end, so the stream must be put back
        // before each repeat, or the body would be missing.
        EXPECT_EQ(server.Request(1), post_to("/next"));
        EXPECT_EQ(server.Request(2), post_to("/next"));
    } else {
        // The GET carries neither Content-Type nor Content-Length, although the post stream is
        // still set.
        const std::string get = "GET /next HTTP/1.0\r\n" + DefaultFields + "Host: 127.0.0.1\r\n\r\n";
        EXPECT_EQ(server.Request(1), get);
        EXPECT_EQ(server.Request(2), get);
    }
    EXPECT_EQ(Cli.RequestType, THttpRequest::Post) << "the caller's kind, as OnRequestDone reports it";
}

// 201 is among them because its Location is followed like that of a 3xx status.
INSTANTIATE_TEST_SUITE_P(Statuses, PostMoved,
                         testing::Values(PostMovedCase{301, false}, PostMovedCase{302, false},
                                         PostMovedCase{303, false}, PostMovedCase{201, false},
                                         PostMovedCase{307, true}, PostMovedCase{308, true}));

// ---- Control bytes in what would be sent --------------------------------------

struct ControlCase {
    // Must be the exact wording of the exception's message, as the test builds the expected text
    // from it.
    const char* name;
    std::function<void(THttpCli&)> set;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlBytes : public Request, public testing::WithParamInterface<ControlCase> {};

TEST_P(ControlBytes, AreRefusedBeforeAnythingIsSent)
{
    const ControlCase& c = GetParam();
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    // Set before the case's own change, because the URL cases append to it.
    Cli.URL = server.Url("/");
    c.set(Cli);
    // A value that no response here gives, so that a change made by a started request would show.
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

// CR and LF are not the only bytes refused: a zero byte, a tab, 0x01 and 0x7f are too, even at the
// end of a value. "a\0b" is given its length, since the zero would otherwise end the string. An
// extra line is checked in its name as well as its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlBytes,
    testing::Values(ControlCase{"URL", [](THttpCli& c) { c.URL += "x HTTP/1.0\r\nX-Injected: 1\r\n\r\n"; }},
                    ControlCase{"URL", [](THttpCli& c) { c.URL += std::string("a\0b", 3); }},
                    ControlCase{"Proxy", [](THttpCli& c) { c.Proxy = "proxy\n"; }},
                    ControlCase{"Sender", [](THttpCli& c) { c.Sender = "a\r\nX: y"; }},
                    ControlCase{"Accept", [](THttpCli& c) { c.Accept = "*/*\x7f"; }},
                    ControlCase{"AcceptEncoding", [](THttpCli& c) { c.AcceptEncoding = "gzip\r\nX: y"; }},
                    ControlCase{"Reference", [](THttpCli& c) { c.Reference = "\t"; }},
                    ControlCase{"ContentTypePost", [](THttpCli& c) { c.ContentTypePost = "a\rb"; }},
                    ControlCase{"Agent", [](THttpCli& c) { c.Agent = "x\ny"; }},
                    ControlCase{"Cookie", [](THttpCli& c) { c.Cookie = "a=1\r\n"; }},
                    ControlCase{"ContentRangeBegin", [](THttpCli& c) { c.ContentRangeBegin = "1\r"; }},
                    ControlCase{"ContentRangeEnd", [](THttpCli& c) { c.ContentRangeEnd = "\x01"; }},
                    ControlCase{"a line of ExtraHeaders",
                                [](THttpCli& c) { c.ExtraHeaders = {"X-A: 1", "X-B: 2\r\nX-Injected: 1"}; }},
                    ControlCase{"a line of ExtraHeaders", [](THttpCli& c) { c.ExtraHeaders = {"X\n: 1"}; }}));

TEST_F(Request, ServersRangeWithAControlByteIsDroppedAndTheNextRequestRuns)
{
    // Stored, the value would make every later request of the component
    // refused for what it would send.
    TScriptedServer server({TScript::Respond("HTTP/1.0 200 OK\r\nContent-Range: bytes 1\r2-3/4\r\n\r\n"),
                            TScript::Respond("HTTP/1.0 200 OK\r\nContent-Range: bytes 5-6\x01/9\r\n\r\n"),
                            TScript::Respond("HTTP/1.0 200 OK\r\n\r\nnext")});
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    // The control byte is in the begin of the first range and in the end of the second. Both
    // halves are dropped each time, not just the bad one: the 5 of "5-6\x01" would be fine by
    // itself but is not kept.
    EXPECT_EQ(Cli.ContentRangeBegin, "");
    EXPECT_EQ(Cli.ContentRangeEnd, "");
    // A stored range would go into this request's header, which would then be refused before it
    // could connect.
    EXPECT_EQ(Run(), 0) << Message;
    EXPECT_EQ(Cli.ContentRangeBegin, "");
    EXPECT_EQ(Cli.ContentRangeEnd, "");
    EXPECT_EQ(Run(), 0) << Message;
    EXPECT_EQ(Document(), "next");
    ASSERT_TRUE(server.WaitDone());
    ASSERT_EQ(server.ConnectionCount(), 3u);
    // Nothing of either range may come back as a Range field, not even the valid begin 5.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(server.Request(i).find("Range:"), std::string::npos) << i;
}

} // namespace
