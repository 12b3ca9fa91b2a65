// The request header's lines as a function of the settings, without a
// connection: which fields appear, in which order, and what they say.
#include "HttpRequestHeader.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Lines = std::vector<std::string>;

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
    s.ContentTypePost = "application/x-www-form-urlencoded";
    s.PostSize = 7;
    return s;
}

struct HeaderLinesCase {
    const char* why;
    std::function<void(THttpRequestHeaderSettings&)> setup;
    Lines expected;
};

void PrintTo(const HeaderLinesCase& c, std::ostream* os) { *os << c.why; }

class RequestHeaderTable : public testing::TestWithParam<HeaderLinesCase> {};

TEST_P(RequestHeaderTable, AreTheFieldsInTheirOrder)
{
    const HeaderLinesCase& c = GetParam();
    THttpRequestHeaderSettings s = Defaults();
    c.setup(s);
    EXPECT_EQ(RequestHeaderLines(s), c.expected) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeaderTable,
    testing::Values(
        HeaderLinesCase{"every optional setting empty: request line and Host",
                        [](THttpRequestHeaderSettings& s) {
                            s.Accept.clear();
                            s.Agent.clear();
                        },
                        {"GET /p HTTP/1.0", "Host: 127.0.0.1"}},
        HeaderLinesCase{"every field, in its order, through a proxy",
                        [](THttpRequestHeaderSettings& s) {
                            s.Method = "POST";
                            s.Proxied = true;
                            s.RequestPath = "http://origin.test:8080/x?y=1";
                            s.TargetHost = "origin.test";
                            s.Username = "user";
                            s.Password = "pw";
                            s.Sender = "me@here";
                            s.Reference = "http://ref/";
                            s.NoCache = true;
                            s.ModifiedSince = 37382; // a whole day: midnight still counts
                            s.ProxyUsername = "pu";
                            s.ProxyPassword = "pp";
                            s.Cookie = "id=7";
                            s.ContentRangeBegin = "100";
                        },
                        {"POST http://origin.test:8080/x?y=1 HTTP/1.0", "From: me@here", DefaultAccept,
                         "Referer: http://ref/", "Content-Type: application/x-www-form-urlencoded", DefaultAgent,
                         "Host: origin.test", "Pragma: no-cache", "Content-Length: 7",
                         "If-Modified-Since: Mon, 06 May 2002 00:00:00 GMT", "Authorization: Basic dXNlcjpwdw==",
                         "Proxy-Authorization: Basic cHU6cHA=", "Cookie: id=7", "Range: bytes=100-"}},
        HeaderLinesCase{"proxy credentials without a proxy, an empty password",
                        [](THttpRequestHeaderSettings& s) {
                            s.ProxyUsername = "pu";
                            s.Username = "user";
                            s.ContentRangeEnd = "9";
                        },
                        {"GET /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1",
                         "Authorization: Basic dXNlcjo=", "Range: bytes=-9"}},
        HeaderLinesCase{"inside a tunnel the proxy's credentials stay off the request",
                        [](THttpRequestHeaderSettings& s) {
                            s.Proxied = true;
                            s.Tls = true;
                            s.ProxyUsername = "pu";
                        },
                        {"GET /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1"}},
        HeaderLinesCase{"HEAD carries no content fields",
                        [](THttpRequestHeaderSettings& s) {
                            s.Method = "HEAD";
                            s.ContentTypePost = "text/plain";
                        },
                        {"HEAD /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1"}},
        HeaderLinesCase{"POST with an empty content type",
                        [](THttpRequestHeaderSettings& s) {
                            s.Method = "POST";
                            s.ContentTypePost.clear();
                        },
                        {"POST /p HTTP/1.0", DefaultAccept, DefaultAgent, "Host: 127.0.0.1", "Content-Length: 7"}},
        HeaderLinesCase{"POST of nothing still announces its length",
                        [](THttpRequestHeaderSettings& s) {
                            s.Method = "POST";
                            s.PostSize = 0;
                            s.Agent.clear();
                        },
                        {"POST /p HTTP/1.0", DefaultAccept, "Content-Type: application/x-www-form-urlencoded",
                         "Host: 127.0.0.1", "Content-Length: 0"}}));

} // namespace
