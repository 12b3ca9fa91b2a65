// What THttpCli makes of what it receives, end to end against scripted
// loopback servers: the cutting of received bytes into lines, the response
// header's status and fields, a failing status, and documents without a
// header.
#include "THttpCli.h"

#include "RequestFixture.h"
#include "support/TScriptedServer.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// ---- Cutting received bytes into lines ----------------------------------------

const std::string SplitResponse = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\nbody\r\nmore";

// Each parameter lists the offsets at which SplitResponse is cut before it is sent. The status
// line fills offsets 0 to 14, with its CR at 15 and its LF at 16, so {16} sends the CR in one
// piece and the LF in the next.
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
    // Cutting into lines stops at the empty line, so the CR LF between "body" and "more" belongs
    // to the document and must come through untouched.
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

// A line ends at LF, and one CR straight before it goes with it. So "b\r\r\n" keeps its first CR,
// "c\rd" keeps the CR that no LF follows, and a bare LF is the empty line that ends the header.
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
    // The length is passed because a std::string built from the bare literal would end at the zero
    // byte.
    TScriptedServer server(TScript::Respond(std::string("HTTP/1.0 200 OK\r\nX-A: a\0b\r\nX-B: c\r\n\r\nbody", 36)));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK"}));
    EXPECT_TRUE(Events("HeaderEnd").empty());
    EXPECT_EQ(Document(), "");
    EXPECT_EQ(Cli.StatusCode, 200) << "the request ends when the server closes";
}

struct LongLineCase {
    // Counts the whole field line, the eight characters of "X-Long: " included, but not its line
    // end.
    size_t textLength;
    std::string lineEnd;
    bool handed; // false: the buffer fills up and the line is too long
};

// GoogleTest finds this overload by the argument's type. PrintToString writes CR and LF as
// escapes, which keeps the line ends readable.
void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.textLength << " bytes, line end " << testing::PrintToString(c.lineEnd); }

class LongestLine : public Request, public testing::WithParamInterface<LongLineCase> {};

TEST_P(LongestLine, FitsTheReceiveBufferWithItsLineEnd)
{
    const LongLineCase& c = GetParam();
    // Taking off the 8 characters of "X-Long: " makes the complete line textLength bytes long. A
    // textLength below 8 would wrap around, as size_t is unsigned.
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

// The limit is 8192 bytes for text and line end together: 8190 + 2 and 8191 + 1 just fit, while
// 8191 + 2 and 8192 + 1 make 8193 and fail. The 20000 case needs more than two such buffers.
INSTANTIATE_TEST_SUITE_P(Cases, LongestLine,
                         testing::Values(LongLineCase{8190, "\r\n", true}, LongLineCase{8191, "\n", true},
                                         LongLineCase{8191, "\r\n", false}, LongLineCase{8192, "\n", false},
                                         LongLineCase{20000, "\r\n", false}));

TEST_F(Request, HeaderEndAndBodyInOneReadMakeTheFirstBlock)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nfirst"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    // The five bytes behind the empty line arrive with the header and must not wait for another
    // read: they make "DocData 5". DocEnd comes before the change to Ready, and RequestDone
    // follows both.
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
    // EXPECT_TRUE on a comparison keeps a failure from printing 100000 binary bytes, as EXPECT_EQ
    // would do.
    EXPECT_TRUE(Document() == body) << "document differs";
    EXPECT_EQ(Cli.ReceivedCount, 100000);
    EXPECT_EQ(Cli.ContentLength, 100000);
    EXPECT_LE(biggest, 8192);
    // Without this the upper limit would also hold if the handler had not been called at all, as
    // biggest starts at 0.
    EXPECT_GT(biggest, 0);
}

TEST_F(Request, ResetInTheBodyEndsTheRequestWithoutError)
{
    TScript script;
    // The pause lets "abc" reach the client before the reset; a TCP reset can make the receiver
    // drop data it has not read yet.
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
    // The header events depend on received bytes: a connection closed without a single byte raises
    // neither HeaderBegin nor DocEnd.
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
    // A value set beforehand tells an empty reason from one that was not written: "HTTP/1.0 200"
    // must clear it, "HTTP/1.2 200 OK" must leave it.
    Cli.ReasonPhrase = "unchanged";
    Run();
    EXPECT_EQ(Cli.StatusCode, c.status) << c.line;
    EXPECT_EQ(Cli.ReasonPhrase, c.reason) << c.line;
    EXPECT_EQ(Cli.ResponseHeader, Strings{c.line});
}

// The prefix is matched with its case, for versions 1.0 and 1.1. With characters 10 to 12 as the
// number, "HTTP/1.0  20 OK" gives " 20", whose leading blank is allowed, and "HTTP/1.0 20 OK"
// gives "20 ", which is not. The reason starts at character 14 and keeps trailing blanks.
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

// Before the colon nothing is trimmed, so "Content-Type :" is an unknown name. Behind it leading
// blanks are skipped and trailing ones kept, except that a value of one blank stays that blank. A
// length may have a plus sign but no trailing blank: "3 " leaves -1. A Content-Type value is
// lower-cased as a whole.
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
                      // Without a dash there is no begin, and everything before the slash goes to
                      // the end, the word "bytes" included.
                      EXPECT_EQ(c.ContentRangeBegin, "");
                      EXPECT_EQ(c.ContentRangeEnd, "bytes 100");
                  }},
        FieldCase{"Content-Range: bytes 100-199",
                  [](const THttpCli& c) {
                      // The end needs the slash behind it; without one it stays empty, while the
                      // begin is still taken.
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
    // The 401 fails the request, yet the cookie and both authenticate lines are handled, because
    // they were sent in one piece with the status line.
    EXPECT_EQ(Run(), 401);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Events("Cookie"), Strings{"Cookie id=1; path=/"});
    // The list is not emptied between requests: "Third" from the second response is added behind
    // the two lines of the first.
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
    // With no status read, the request does not count as failed: it returns 0 and goes on to the
    // document.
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
    // The name is copied inside OnDocBegin, so the renaming must be finished by the time that
    // event is raised.
    Cli.OnDocBegin = [&](THttpCli* s) { nameAtDocBegin = s->DocumentName; };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(nameAtDocBegin, c.name);
}

// Renaming needs a name that ends in .exe, in either case, and a type that is exactly text/html
// once lower-cased. "/SETUP.EXE" becomes "SETUP.htm", so the stem keeps its case. A charset behind
// the type, or text behind .exe, leaves the name alone.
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
    // The pause puts X-Late in a later piece than the status line. The component has closed the
    // connection by then, so that field must not appear.
    script.ReadHeader().Send("HTTP/1.0 404 Not Found\r\n").Pause(300).Send("X-Late: 1\r\n\r\nbody");
    TScriptedServer server(script);
    Cli.URL = server.Url("/missing");
    EXPECT_EQ(Run(), 404);
    EXPECT_EQ(Message, "Not Found");
    EXPECT_EQ(Cli.ResponseHeader, Strings{"HTTP/1.0 404 Not Found"});
    EXPECT_EQ(Document(), "");
    // The component is Ready and has reported the end, with error 0, before the exception for the
    // status reaches the caller.
    EXPECT_EQ(Strings(Log.end() - 3, Log.end()), (Strings{"StateChange Ready", "RequestDone 0", "Raise 404"}));
    server.WaitForConnections(1);
    ASSERT_EQ(server.Connections().size(), 1u);
    EXPECT_TRUE(server.Connections()[0].ClientClosed);
}

TEST_F(Request, LinesAlreadyReceivedAfterAFailingStatusAreStillRead)
{
    // The three lines go out in one send, without an empty line. A failing status stops further
    // reading from the connection, but not the handling of lines that are already in the buffer.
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
    // The explicit length keeps the part behind the zero byte. The mixed line ends would be lost
    // if the document were put together again from cut lines.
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

// Offset 3 lies inside the <hTmL> marker, 7 between the first CR and LF, 8 behind the first line,
// 14 before the LF after <body>, and 24 just before the zero byte. So the marker must be
// recognised even when it arrives in two pieces.
INSTANTIATE_TEST_SUITE_P(Cuts, HeaderlessDocument,
                         testing::Values(std::vector<size_t>{}, std::vector<size_t>{3}, std::vector<size_t>{7},
                                         std::vector<size_t>{8, 14, 24}));

// A line that starts with the marker ends the header without an empty line. From there on the
// bytes are document, the marker line and its bare LF included.
TEST_F(Request, MarkerOnALaterHeaderLineStartsTheDocumentThere)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n<HTML>\nrest\r\n"));
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Document(), "<HTML>\nrest\r\n");
    EXPECT_EQ(Cli.ContentType, "text/plain") << "a type already given stays";
    EXPECT_EQ(Cli.ResponseHeader, (Strings{"HTTP/1.0 200 OK", "Content-Type: text/plain"}));
}

// ---- A response cut in a line, then the next -----------------------------------

TEST_F(Request, PartialLineOfAnEarlierResponseDoesNotLeakIntoTheNext)
{
    // The close comes inside a field name. If those bytes stayed in the buffer, the next status
    // line would read "X-Cut-ShHTTP/1.0 200 OK" and give no status.
    TScriptedServer server({TScript::Respond("HTTP/1.0 200 OK\r\nX-Cut-Sh"),
                            TScript::Respond("HTTP/1.0 200 OK\r\n\r\nclean")});
    Cli.URL = server.Url("/");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Cli.ResponseHeader, Strings{"HTTP/1.0 200 OK"});
    EXPECT_EQ(Document(), "clean");
}

} // namespace
