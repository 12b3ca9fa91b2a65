// The request header's lines as a function of the settings, without a
// connection: which fields appear, in which order, and what they say.
#include "HttpRequestHeader.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Lines = std::vector<std::string>;

// The line that the Accept setting in Defaults() leads to. The two texts are written out
// separately, so a change to one needs the same change to the other; DefaultAgent and the Agent
// setting are tied in the same way.
const std::string DefaultAccept = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
const std::string DefaultAgent = "User-Agent: Mozilla/3.0 (compatible)";

// The settings of a fresh component for a GET of /p on 127.0.0.1.
THttpRequestHeaderSettings Defaults()
{
    THttpRequestHeaderSettings s;
    s.Method = "GET";
    s.Version = "1.0";
    s.RequestPath = "/p";
    s.TargetHost = "127.0.0.1";
    s.Accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    s.Agent = "Mozilla/3.0 (compatible)";
    // The content type and size are filled in although the method is GET, so each GET row also
    // checks that they do not leak into a request without a body.
    s.ContentTypePost = "application/x-www-form-urlencoded";
    s.PostSize = 7;
    return s;
}

// One row of the table: setup alters a fresh copy of Defaults(), and expected is the complete
// header, so a row fails on a missing line, an extra line or a changed order alike.
struct HeaderLinesCase {
    const char* why;
    std::function<void(THttpRequestHeaderSettings&)> setup;
    Lines expected;
};

// GoogleTest finds this overload through the type's namespace and names a failing row by its
// reason. It has to stay in the same namespace as the struct.
void PrintTo(const HeaderLinesCase& c, std::ostream* os) { *os << c.why; }

class RequestHeaderTable : public testing::TestWithParam<HeaderLinesCase> {};

TEST_P(RequestHeaderTable, AreTheFieldsInTheirOrder)
{
    const HeaderLinesCase& c = GetParam();
    // A new copy for each row, so what one setup changes cannot reach the next.
    THttpRequestHeaderSettings s = Defaults();
    c.setup(s);
    EXPECT_EQ(RequestHeaderLines(s), c.expected) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeaderTable,
    testing::Values(
        HeaderLinesCase{"every optional setting empty: request line and Host",
                        [](THttpRequestHeaderSettings& s) {
                            // Empty settings drop their lines altogether instead of sending them
                            // without a value; Host stays, as it comes from TargetHost.
                            s.Accept.clear();
                            s.Agent.clear();
                        },
                        {"GET /p HTTP/1.0", "Host: 127.0.0.1"}},
        HeaderLinesCase{"every field, in its order, through a proxy",
                        [](THttpRequestHeaderSettings& s) {
                            s.Method = "POST";
                            s.Proxied = true;
                            // Through a proxy the request line carries the whole URL, while Host
                            // is taken from TargetHost as it stands: the port 8080 shows up in the
                            // first line only.
                            s.RequestPath = "http://origin.test:8080/x?y=1";
                            s.TargetHost = "origin.test";
                            s.Username = "user";
                            // Basic credentials are name, colon and password in Base64: "user:pw"
                            // gives dXNlcjpwdw==, and "pu:pp" for the proxy gives cHU6cHA=.
                            s.Password = "pw";
                            s.Sender = "me@here";
                            s.AcceptEncoding = "gzip, deflate";
                            s.Reference = "http://ref/";
                            s.NoCache = true;
                            // Counted in days from 30 December 1899: 1 January 2002 is day 37257,
                            // and 125 days later is 6 May. A fraction would be the time of day, so
                            // a whole number has to give 00:00:00 rather than count as no time
                            // set.
                            s.ModifiedSince = 37382; // a whole day: midnight still counts
                            s.ProxyUsername = "pu";
                            s.ProxyPassword = "pp";
                            s.Cookie = "id=7";
                            // With a begin and no end the range stays open: "bytes=100-" asks for
                            // everything from offset 100 on.
                            s.ContentRangeBegin = "100";
                        },
                        {"POST http://origin.test:8080/x?y=1 HTTP/1.0", "From: me@here", DefaultAccept,
                         "Accept-Encoding: gzip, deflate",
                         "Referer: http://ref/", "Content-Type: application/x-www-form-urlencoded", DefaultAgent,
                         "Host: origin.test", "Pragma: no-cache", "Content-Length: 7",
                         "If-Modified-Since: Mon, 06 May 2002 00:00:00 GMT", "Authorization: Basic dXNlcjpwdw==",
                         "Proxy-Authorization: Basic cHU6cHA=", "Cookie: id=7", "Range: bytes=100-"}},
        HeaderLinesCase{"proxy credentials without a proxy, an empty password",
                        [](THttpRequestHeaderSettings& s) {
                            // Proxied is still false, so the proxy's user name must not be sent,
                            // as it would go straight to the origin server.
                            s.ProxyUsername = "pu";
                            // The colon is kept even when the password is empty: "user:" encodes
                            // to dXNlcjo=.
                            s.Username = "user";
                            // An end without a begin gives "bytes=-9", which HTTP reads as the
                            // last nine bytes and not as bytes 0 to 9.
                            s.ContentRangeEnd = "9";
                        },
                        {"GET /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1",
                         "Authorization: Basic dXNlcjo=", "Range: bytes=-9"}},
        HeaderLinesCase{"inside a tunnel the proxy's credentials stay off the request",
                        [](THttpRequestHeaderSettings& s) {
                            s.Proxied = true;
                            // With TLS the proxy only passes encrypted bytes along, so a
                            // Proxy-Authorization line in this request would reach the origin
                            // server instead of the proxy.
                            s.Tls = true;
                            s.ProxyUsername = "pu";
                        },
                        {"GET /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1"}},
        HeaderLinesCase{"HEAD carries no content fields",
                        [](THttpRequestHeaderSettings& s) {
                            s.Method = "HEAD";
                            // Even a content type that was set on purpose stays out, since it is
                            // the method that decides: neither Content-Type nor Content-Length
                            // goes with a HEAD.
                            s.ContentTypePost = "text/plain";
                        },
                        {"HEAD /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1"}},
        HeaderLinesCase{"POST with an empty content type",
                        [](THttpRequestHeaderSettings& s) {
                            s.Method = "POST";
                            // The two content lines are independent. Without a type only
                            // Content-Type goes; Content-Length still tells the server where the
                            // body ends.
                            s.ContentTypePost.clear();
                        },
                        {"POST /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1", "Content-Length: 7"}},
        HeaderLinesCase{"POST of nothing still announces its length",
                        [](THttpRequestHeaderSettings& s) {
                            s.Method = "POST";
                            // Zero is a real length here, not "unset": a server would otherwise
                            // have no way to know that the POST has no body.
                            s.PostSize = 0;
                            s.Agent.clear();
                        },
                        {"POST /p HTTP/1.0", DefaultAccept, "Content-Type: application/x-www-form-urlencoded",
                         "Host: 127.0.0.1", "Content-Length: 0"}},
        // The caller's extra lines.
        HeaderLinesCase{"a line named as one of the component's takes its place, any letter case",
                        [](THttpRequestHeaderSettings& s) {
                            s.Reference = "http://ref/";
                            // Both lines take over the position of the component's line, directly
                            // after the request line, and keep the caller's spelling. The values
                            // from Accept and Reference are gone, so no name is sent twice.
                            s.ExtraHeaders = {"accept: application/json", "REFERER: http://other/"};
                        },
                        {"GET /p HTTP/1.0", "accept: application/json", "REFERER: http://other/", DefaultAgent,
                         "Host: 127.0.0.1"}},
        HeaderLinesCase{"other lines follow the component's, in their order",
                        [](THttpRequestHeaderSettings& s) {
                            s.Cookie = "id=7";
                            // Names that the component does not send itself are appended as given:
                            // not sorted, and the two X-B lines neither merged nor reduced to one.
                            s.ExtraHeaders = {"X-B: 2", "X-A: 1", "X-B: 3"};
                        },
                        {"GET /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1", "Cookie: id=7", "X-B: 2",
                         "X-A: 1", "X-B: 3"}},
        HeaderLinesCase{"\"Name:\" removes the component's line, blanks after the colon too",
                        [](THttpRequestHeaderSettings& s) {
                            // Removing a line that would not have been sent, as X-Absent here, has
                            // no effect; in particular it does not add an empty one.
                            s.ExtraHeaders = {"User-Agent:", "accept:   ", "X-Absent:"};
                        },
                        {"GET /p HTTP/1.0", "Host: 127.0.0.1"}},
        HeaderLinesCase{"\"Name;\" sends the line empty, in place or after",
                        [](THttpRequestHeaderSettings& s) {
                            // The semicolon is the way to ask for an empty line, since a bare
                            // colon means removal. Accept keeps its early position although it is
                            // listed second, and X-Empty goes to the end.
                            s.ExtraHeaders = {"X-Empty;", "Accept;"};
                        },
                        {"GET /p HTTP/1.0", "Accept:", DefaultAgent, "Host: 127.0.0.1", "X-Empty:"}},
        HeaderLinesCase{"Host is sent as given, in its place; blanks around the value go",
                        [](THttpRequestHeaderSettings& s) {
                            // The value replaces TargetHost completely, port included, and is not
                            // compared with the target of the request.
                            s.ExtraHeaders = {"Host:   example.test:8080  "};
                        },
                        {"GET /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: example.test:8080"}},
        HeaderLinesCase{"several lines of one name all take its place; a removal among them leaves the rest",
                        [](THttpRequestHeaderSettings& s) {
                            // The bare "Accept:" takes away the component's line only, not the
                            // caller's values before or after it. So a/b and c/d remain, in their
                            // order, at the position of Accept, and X-Z follows at the end.
                            s.ExtraHeaders = {"Accept: a/b", "X-Z: z", "Accept:", "accept: c/d"};
                        },
                        {"GET /p HTTP/1.0", "Accept: a/b", "accept: c/d", DefaultAgent, "Host: 127.0.0.1", "X-Z: z"}},
        HeaderLinesCase{"a POST's length and type can be replaced; the value keeps its inner blanks and colons",
                        [](THttpRequestHeaderSettings& s) {
                            s.Method = "POST";
                            // Only the first colon separates name and value, so "12:00 : 01"
                            // arrives whole. Content-Length is not among the extra lines and keeps
                            // the component's own 7.
                            s.ExtraHeaders = {"Content-Type: text/plain; charset=utf-8", "X-Time: 12:00 : 01"};
                        },
                        {"POST /p HTTP/1.0", DefaultAccept, "Content-Type: text/plain; charset=utf-8", DefaultAgent,
                         "Host: 127.0.0.1", "Content-Length: 7", "X-Time: 12:00 : 01"}},
        HeaderLinesCase{"a line that is refused is left out, the others still count",
                        [](THttpRequestHeaderSettings& s) {
                            // A refused line counts as if it had not been given. It does not
                            // displace the component's Accept either, so the default line is still
                            // sent.
                            s.ExtraHeaders = {"Accept: x\r\nX-Injected: 1", "Bad Name: v", "X-Ok: 1"};
                        },
                        {"GET /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1", "X-Ok: 1"}}));

// How one extra line is read, or why it is refused.
struct ExtraHeaderCase {
    std::string line;
    // Compared word for word with what ParseExtraHeader returns. Where it is set, the three fields
    // after it are only placeholders.
    std::string refusal; // empty: accepted
    std::string name;
    std::string value;
    // True for a name and a colon with nothing but blanks behind it. The "Name;" form gives an
    // empty value as well, and this flag is what tells the two apart.
    bool remove;
};

// PrintToString escapes control characters, so a row with a line end or a zero byte in it stays
// readable in the report.
void PrintTo(const ExtraHeaderCase& c, std::ostream* os) { *os << testing::PrintToString(c.line); }

class ExtraHeaderLine : public testing::TestWithParam<ExtraHeaderCase> {};

TEST_P(ExtraHeaderLine, IsReadOrRefused)
{
    const ExtraHeaderCase& c = GetParam();
    TExtraHeader h;
    // The result starts out with leftovers from an imagined earlier line. A parser that sets only
    // some fields on success would leave "stale" or true behind and fail here.
    h.Name = "stale";
    h.Remove = true;
    EXPECT_EQ(ParseExtraHeader(c.line, h), c.refusal);
    // After a refusal nothing is checked about h, so a caller should look at the returned text
    // before using it.
    if (c.refusal.empty()) {
        EXPECT_EQ(h.Name, c.name);
        EXPECT_EQ(h.Value, c.value);
        EXPECT_EQ(h.Remove, c.remove);
    }
}

// This check comes ahead of the others: "X\r-A: v" has a bad name and "X-A;\r" does not end in its
// semicolon, yet both are refused for the control character. Tab and 0x7f count as control
// characters too.
const std::string ControlByte = "holds a control character";
// Blanks are trimmed around the value but not around the name, so " X-A: v" and "X-A : v" are
// refused. Bytes above 0x7f are refused in a name and let through in a value.
const std::string BadName = "has a name with a character a name may not hold (a blank, a colon, a quote...)";
// A semicolon marks the empty form only when nothing but blanks follows it: "X-Empty;  " is
// accepted, "X-A; v" is not.
const std::string NoForm = "is neither \"Name: value\", \"Name:\" nor \"Name;\"";

// A colon is looked for before a semicolon, so "X:A;" is the name X with the value "A;". The row
// with a zero byte passes its length, 8, because a string built from the bare literal would stop
// at the zero and lose the control character under test.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtraHeaderLine,
    testing::Values(ExtraHeaderCase{"Accept: application/json", "", "Accept", "application/json", false},
                    ExtraHeaderCase{"X-A:v", "", "X-A", "v", false},
                    ExtraHeaderCase{"X-A:  v w  ", "", "X-A", "v w", false},
                    ExtraHeaderCase{"X-A: a:b;", "", "X-A", "a:b;", false},
                    ExtraHeaderCase{"User-Agent:", "", "User-Agent", "", true},
                    ExtraHeaderCase{"User-Agent:    ", "", "User-Agent", "", true},
                    ExtraHeaderCase{"X-Empty;", "", "X-Empty", "", false},
                    ExtraHeaderCase{"X-Empty;  ", "", "X-Empty", "", false},
                    ExtraHeaderCase{"!#$%&'*+-.^_`|~09az:v", "", "!#$%&'*+-.^_`|~09az", "v", false},
                    ExtraHeaderCase{"X-A: v\r\nX-Injected: 1", ControlByte, "", "", false},
                    ExtraHeaderCase{"X-A: v\n", ControlByte, "", "", false},
                    ExtraHeaderCase{"X\r-A: v", ControlByte, "", "", false},
                    ExtraHeaderCase{"X-A: a\tb", ControlByte, "", "", false},
                    ExtraHeaderCase{std::string("X-A: a\0b", 8), ControlByte, "", "", false},
                    ExtraHeaderCase{"X-A: \x7f", ControlByte, "", "", false},
                    ExtraHeaderCase{"X-A;\r", ControlByte, "", "", false},
                    ExtraHeaderCase{"X A: v", BadName, "", "", false},
                    ExtraHeaderCase{"X-A : v", BadName, "", "", false},
                    ExtraHeaderCase{" X-A: v", BadName, "", "", false},
                    ExtraHeaderCase{"X A;", BadName, "", "", false},
                    ExtraHeaderCase{"X:A;", "", "X", "A;", false},
                    ExtraHeaderCase{"X-\"A\": v", BadName, "", "", false},
                    ExtraHeaderCase{"X-(A): v", BadName, "", "", false},
                    ExtraHeaderCase{"X-\xc3\xa4: v", BadName, "", "", false},
                    ExtraHeaderCase{"X-A: m\xc3\xa4h", "", "X-A", "m\xc3\xa4h", false},
                    ExtraHeaderCase{": v", "has no name", "", "", false},
                    ExtraHeaderCase{":", "has no name", "", "", false},
                    ExtraHeaderCase{";", "has no name", "", "", false},
                    ExtraHeaderCase{"", NoForm, "", "", false},
                    ExtraHeaderCase{"X-A", NoForm, "", "", false},
                    ExtraHeaderCase{"X-A; v", NoForm, "", "", false}));

} // namespace
