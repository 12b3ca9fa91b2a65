// The target rules as pure functions: document names, relocation targets
// resolved against the current one, the URL a target is written as, and the
// control-byte test that keeps a request from being split; and the route a
// request takes to its target, directly or through a proxy.
#include "HttpRoute.h"
#include "HttpTarget.h"

#include <gtest/gtest.h>

namespace {

// ---- DocumentNameOf ---------------------------------------------------------

struct NameCase {
    std::string path, name;
};

class DocumentNameTable : public testing::TestWithParam<NameCase> {};

TEST_P(DocumentNameTable, IsTheLastSegmentWithoutQuery)
{
    EXPECT_EQ(DocumentNameOf(GetParam().path), GetParam().name) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentNameTable,
    testing::Values(NameCase{"", "document.htm"}, NameCase{"/", "document.htm"},
                    NameCase{"/dir/file.html?x=1", "file.html"}, NameCase{"/dir/", "dir"}, NameCase{"/x?y", "x"},
                    // The last "/" anywhere decides, also inside the query.
                    NameCase{"/a/b?c=d/e", "e"}, NameCase{"/?q", ""}, NameCase{"page", "page"},
                    NameCase{"/" + std::string(300, 'n'), std::string(255, 'n')},
                    NameCase{"/" + std::string(254, 'n') + "?q", std::string(254, 'n')}));

// ---- TargetUrl --------------------------------------------------------------

TEST(TargetUrl, WritesSchemeHostPortAndPath)
{
    EXPECT_EQ(TargetUrl({"http", "host", "", "/x"}), "http://host/x");
    EXPECT_EQ(TargetUrl({"", "host", "8080", "/x?y"}), "http://host:8080/x?y");
    EXPECT_EQ(TargetUrl({"HTTP", "host", "", ""}), "HTTP://host") << "no path is added";
}

// ---- ResolveLocation --------------------------------------------------------

struct LocationCase {
    const char* why;
    std::string location;
    THttpTarget expected;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.why; }

class ResolveLocationTable : public testing::TestWithParam<LocationCase> {};

TEST_P(ResolveLocationTable, GivesTheNewTarget)
{
    const THttpTarget current{"http", "host", "8080", "/dir/page.htm?q=1"};
    const LocationCase& c = GetParam();
    const THttpTarget got = ResolveLocation(current, c.location);
    EXPECT_EQ(got.Scheme, c.expected.Scheme) << c.why;
    EXPECT_EQ(got.Host, c.expected.Host) << c.why;
    EXPECT_EQ(got.Port, c.expected.Port) << c.why;
    EXPECT_EQ(got.Path, c.expected.Path) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveLocationTable,
    testing::Values(
        LocationCase{"absolute path keeps host and port", "/new/page.htm", {"http", "host", "8080", "/new/page.htm"}},
        LocationCase{"absolute URL names its own port", "http://other:81/x", {"http", "other", "81", "/x"}},
        LocationCase{"absolute URL without port: the default, not ours", "http://other/x", {"http", "other", "", "/x"}},
        LocationCase{"absolute URL without path", "http://other", {"http", "other", "", ""}},
        LocationCase{"user information never travels", "http://u:p@other/x", {"http", "other", "", "/x"}},
        LocationCase{"scheme kept as written", "HTTP://other/x", {"HTTP", "other", "", "/x"}},
        LocationCase{"network path keeps the scheme", "//other:82/y", {"http", "other", "82", "/y"}},
        LocationCase{"relative name against the directory", "b.htm", {"http", "host", "8080", "/dir/b.htm"}},
        LocationCase{"relative path with a slash is no host", "name/more", {"http", "host", "8080", "/dir/name/more"}},
        LocationCase{"dot segments", "../up/./x.htm", {"http", "host", "8080", "/up/x.htm"}},
        LocationCase{"dot segments cannot climb above the root", "../../../x", {"http", "host", "8080", "/x"}},
        LocationCase{"a query alone keeps the path", "?page=2", {"http", "host", "8080", "/dir/page.htm?page=2"}},
        LocationCase{"a query keeps its slashes and dots", "a?u=../b/c", {"http", "host", "8080", "/dir/a?u=../b/c"}},
        LocationCase{"scheme alone moves nothing", "http:/more", {"http", "host", "8080", "/more"}},
        LocationCase{"scheme and a relative path", "http:other.htm", {"http", "host", "8080", "/dir/other.htm"}},
        LocationCase{"empty host keeps ours", "http:///x", {"http", "host", "8080", "/x"}},
        LocationCase{"a fragment never travels", "/a#frag", {"http", "host", "8080", "/a"}},
        LocationCase{"a fragment alone is this document", "#top", {"http", "host", "8080", "/dir/page.htm?q=1"}},
        LocationCase{"a dot segment at the end leaves a directory", "sub/.", {"http", "host", "8080", "/dir/sub/"}},
        LocationCase{"to https: the scheme travels, the port is its default", "https://other/x",
                     {"https", "other", "", "/x"}},
        LocationCase{"to https with a port", "HTTPS://host:8443/x", {"HTTPS", "host", "8443", "/x"}},
        LocationCase{"to an IPv6 literal", "http://[::1]:81/x", {"http", "[::1]", "81", "/x"}},
        // The authority ends at the first "/" or "?": what follows is never host or port.
        LocationCase{"a query straight after the host", "http://other?x=1", {"http", "other", "", "/?x=1"}},
        LocationCase{"a query straight after host and port", "http://other:81?x=1", {"http", "other", "81", "/?x=1"}},
        LocationCase{"a network path with a query", "//other?x=1", {"http", "other", "", "/?x=1"}},
        LocationCase{"an @ in the query names no user", "http://other?u=a@b:1", {"http", "other", "", "/?u=a@b:1"}},
        LocationCase{"a fragment straight after the host", "http://other#top", {"http", "other", "", ""}},
        // Naming the scheme we are on only repeats it; naming the other one names a host.
        LocationCase{"the scheme repeated in another case", "HTTP:b.htm", {"http", "host", "8080", "/dir/b.htm"}},
        LocationCase{"https and a name: that name is the host", "https:x", {"https", "x", "", ""}},
        LocationCase{"https and a path: its first segment is the host", "https:/x/y", {"https", "x", "", "/y"}},
        LocationCase{"https without a host keeps ours on its own port", "https:///x", {"https", "host", "", "/x"}},
        // Schemes we do not fetch come back as they are, without a host.
        LocationCase{"mailto", "mailto:someone@host", {"mailto", "", "", "someone@host"}},
        LocationCase{"javascript", "javascript:alert(1)", {"javascript", "", "", "alert(1)"}},
        LocationCase{"ftp", "ftp://host/file", {"ftp", "", "", "//host/file"}}));

TEST(ResolveLocation, FromHttpsKeepsTheSchemeUnlessTheLocationNamesOne)
{
    const THttpTarget current{"https", "host", "", "/dir/a.htm"};
    const struct {
        const char* Location;
        THttpTarget Expected;
    } cases[] = {
        {"/b", {"https", "host", "", "/b"}},
        {"b", {"https", "host", "", "/dir/b"}},
        {"//other/c", {"https", "other", "", "/c"}},
        {"http://host/d", {"http", "host", "", "/d"}},
        {"https:e", {"https", "host", "", "/dir/e"}},
        {"http:x", {"http", "x", "", ""}},
    };
    for (const auto& c : cases) {
        const THttpTarget got = ResolveLocation(current, c.Location);
        EXPECT_EQ(got.Scheme, c.Expected.Scheme) << c.Location;
        EXPECT_EQ(got.Host, c.Expected.Host) << c.Location;
        EXPECT_EQ(got.Port, c.Expected.Port) << c.Location;
        EXPECT_EQ(got.Path, c.Expected.Path) << c.Location;
    }
}

TEST(LocationScheme, IsTheTextBeforeAColonThatComesFirst)
{
    const struct {
        const char* Location;
        const char* Scheme;
        bool Web;
    } cases[] = {
        {"http://host/x", "http", true}, {"HTTPS:x", "HTTPS", true}, {"mailto:a@b", "mailto", false},
        {"javascript:alert(1)", "javascript", false}, {"ftp://host/", "ftp", false},
        {"git+ssh://h/", "git+ssh", false}, {"localhost:8080/x", "localhost", false},
        // No scheme: the colon comes after a "/", "?" or "#", or the text before it is no scheme.
        {"b.htm", "", false}, {"/a:b", "", false}, {"//host:81/", "", false}, {"a/b:c", "", false},
        {"?q=a:b", "", false}, {"#x:y", "", false}, {"1ab:c", "", false}, {":x", "", false},
        {"a b:c", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocationScheme(c.Location), c.Scheme) << c.Location;
        EXPECT_EQ(IsWebScheme(LocationScheme(c.Location)), c.Web) << c.Location;
    }
}

TEST(Scheme, HttpsInAnyCaseAsksForTlsAndPort443)
{
    const struct {
        const char* Scheme;
        bool Https;
    } cases[] = {{"https", true}, {"HTTPS", true}, {"hTtPs", true}, {"http", false}, {"", false},
                 {"httpss", false}, {"shttp", false}, {"ftp", false}, {"http s", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsHttpsScheme(c.Scheme), c.Https) << c.Scheme;
        EXPECT_EQ(DefaultPortOf(c.Scheme), c.Https ? "443" : "80") << c.Scheme;
    }
}

TEST(BareHost, DropsTheBracketsOfAnIpv6LiteralOnly)
{
    EXPECT_EQ(BareHost("[::1]"), "::1");
    EXPECT_EQ(BareHost("[fe80::1]"), "fe80::1");
    EXPECT_EQ(BareHost("host"), "host");
    EXPECT_EQ(BareHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(BareHost("[::1"), "[::1");
    EXPECT_EQ(BareHost(""), "");
}

TEST(ResolveLocation, RelativeAgainstAnEmptyPathStartsAtTheRoot)
{
    const THttpTarget got = ResolveLocation({"http", "host", "", ""}, "b.htm");
    EXPECT_EQ(got.Path, "/b.htm");
    EXPECT_EQ(got.Host, "host");
}

// ---- RouteTo and LocationBase -----------------------------------------------

struct RouteCase {
    const char* why;
    THttpTarget origin;
    std::string proxy;
    // Expected: tls, proxied, tunnel, server host and port, Host field,
    // request line target, CurrentUrl, and the base a location resolves against.
    bool tls, proxied, tunnel;
    std::string serverHost, serverPort, targetHost, requestPath, currentUrl;
    THttpTarget base;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.why; }

class RouteTable : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, NamesConnectionRequestLineAndBase)
{
    const RouteCase& c = GetParam();
    const THttpRoute r = RouteTo(c.origin, c.proxy, "3128");
    EXPECT_EQ(r.Tls, c.tls) << c.why;
    EXPECT_EQ(r.Proxied, c.proxied) << c.why;
    EXPECT_EQ(r.Tunnel, c.tunnel) << c.why;
    EXPECT_EQ(r.ServerHost, c.serverHost) << c.why;
    EXPECT_EQ(r.ServerPort, c.serverPort) << c.why;
    EXPECT_EQ(r.TargetHost, c.targetHost) << c.why;
    EXPECT_EQ(r.RequestPath, c.requestPath) << c.why;
    EXPECT_EQ(r.CurrentUrl, c.currentUrl) << c.why;
    const THttpTarget b = LocationBase(r);
    EXPECT_EQ(b.Scheme, c.base.Scheme) << c.why;
    EXPECT_EQ(b.Host, c.base.Host) << c.why;
    EXPECT_EQ(b.Port, c.base.Port) << c.why;
    EXPECT_EQ(b.Path, c.base.Path) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTable,
    testing::Values(
        RouteCase{"direct, the default port",
                  {"http", "host", "", "/a?b"}, "", false, false, false,
                  "host", "80", "host", "/a?b", "http://host/a?b", {"http", "host", "", "/a?b"}},
        RouteCase{"direct, no scheme and no path: http and the root",
                  {"", "host", "8080", ""}, "", false, false, false,
                  "host", "8080", "host", "/", "http://host:8080", {"http", "host", "8080", "/"}},
        RouteCase{"direct, the default port written out is left out of the URL",
                  {"http", "host", "80", "/x"}, "", false, false, false,
                  "host", "80", "host", "/x", "http://host/x", {"http", "host", "", "/x"}},
        RouteCase{"direct https in any case: TLS on 443",
                  {"HTTPS", "[::1]", "", "/s"}, "", true, false, false,
                  "[::1]", "443", "[::1]", "/s", "HTTPS://[::1]/s", {"HTTPS", "[::1]", "", "/s"}},
        RouteCase{"proxy without a port: ProxyPort, and the whole URL on the request line",
                  {"http", "host", "", "/x"}, "proxy", false, true, false,
                  "proxy", "3128", "host", "http://host/x", "http://host/x", {"http", "host", "", "/x"}},
        RouteCase{"proxy with its port; the origin's port stays as written",
                  {"http", "host", "80", ""}, "proxy:8888", false, true, false,
                  "proxy", "8888", "host", "http://host:80", "http://host:80", {"http", "host", "80", ""}},
        RouteCase{"https through a proxy: a tunnel, the path alone on the request line",
                  {"https", "host", "443", ""}, "127.0.0.1:9", true, true, true,
                  "127.0.0.1", "9", "host", "/", "https://host:443", {"https", "host", "", "/"}}));

TEST(RouteTo, ALocationOnEachRouteKeepsConnectionAndRequestLineInStep)
{
    // A relative location on a proxy's plain request keeps the port as the
    // request line wrote it; directly, the default port is never written.
    const THttpRoute viaProxy = RouteTo(ResolveLocation(LocationBase(RouteTo({"http", "h", "80", "/d/p"}, "px", "1")), "q"),
                                        "px", "1");
    EXPECT_EQ(viaProxy.RequestPath, "http://h:80/d/q");
    EXPECT_EQ(viaProxy.ServerHost, "px");
    const THttpRoute direct = RouteTo(ResolveLocation(LocationBase(RouteTo({"http", "h", "80", "/d/p"}, "", "1")), "q"),
                                      "", "1");
    EXPECT_EQ(direct.RequestPath, "/d/q");
    EXPECT_EQ(direct.CurrentUrl, "http://h/d/q");
    EXPECT_EQ(direct.ServerPort, "80");
    // From https to http through a proxy: the tunnel ends, the URL goes on the line.
    const THttpRoute down = RouteTo(ResolveLocation(LocationBase(RouteTo({"https", "h", "", "/"}, "px", "1")), "http://o/x"),
                                    "px", "1");
    EXPECT_FALSE(down.Tunnel);
    EXPECT_FALSE(down.Tls);
    EXPECT_EQ(down.RequestPath, "http://o/x");
    EXPECT_EQ(down.TargetHost, "o");
}

// ---- HoldsControlByte -------------------------------------------------------

TEST(HoldsControlByte, FindsEveryByteBelowBlankAndDelete)
{
    for (int b = 0; b < 256; ++b) {
        const std::string text = "a" + std::string(1, static_cast<char>(b)) + "z";
        EXPECT_EQ(HoldsControlByte(text), b < 32 || b == 127) << b;
    }
    EXPECT_FALSE(HoldsControlByte(""));
    EXPECT_FALSE(HoldsControlByte("http://host/a b?c=\xe4"));
}

} // namespace
