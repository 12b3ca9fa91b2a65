// The target of a request start (from URL and proxy) and the relocation rows,
// read from a component that stops before its connection: no network.
#include "THttpCli.h"

#include "RequestFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
