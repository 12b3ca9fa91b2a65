// The nginx fixture: documents come back byte-identical (empty, a page,
// megabytes of binary data), the redirects carry the promised locations, a
// missing document is a 404, HTTP/1.0 ends with the connection, and the
// server is gone after Stop.
#include "support/TChildProcess.h"
#include "support/TNginx.h"
#include "support/TRawClient.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// curl, never through a proxy from the environment nor with a user's curlrc.
TRunResult Curl(std::vector<std::string> args)
{
    // curl skips its curlrc only when -q is the first argument. Its own limit of 20 s lies below
    // the 30 s given to Run, so a stuck transfer normally ends with curl's error message rather
    // than with a kill.
    std::vector<std::string> argv = {"curl", "-q", "--silent", "--show-error", "--noproxy", "*", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return TChildProcess::Run(argv, 30000);
}

} // namespace

class NginxTest : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so each one starts with its own server
    // and no documents left by another.
    TNginx Nginx;
};

TEST_F(NginxTest, ServesDocumentsByteIdentical)
{
    struct TCase {
        const char* Path;
        std::string Bytes;
    };
    // The last size, 3 << 20, is 3145728 bytes, and Content-Length must name exactly that.
    const TCase cases[] = {
        {"empty", ""},
        {"small.html", TextPageOfSize(1234)},
        {"sub/dir/data.bin", RandomTestBytes(3 << 20, 11)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        // The empty document is not written here: the test relies on the fixture serving one under
        // that name.
        if (std::string(c.Path) != "empty") {
            // WriteFile returns the address of the document. Url gets the path with a slash here
            // and without one in the curl call below; both must lead to the same document.
            EXPECT_EQ(Nginx.WriteFile(c.Path, c.Bytes), Nginx.Url(std::string("/") + c.Path));
        }
        // As an HTTP/1.0 client sees it: the end of the document is the end of the connection.
        const TRawResponse raw = HttpGet10(Nginx.Port(), std::string("/") + c.Path);
        EXPECT_EQ(raw.Status, 200) << raw.Header;
        EXPECT_EQ(raw.Field("Connection"), "close");
        EXPECT_EQ(raw.Field("Content-Length"), std::to_string(c.Bytes.size()));
        // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of binary
        // data.
        EXPECT_TRUE(raw.Body == c.Bytes) << raw.Body.size() << " bytes";
        // And as curl fetches it.
        const TRunResult curl = Curl({"--http1.0", Nginx.Url(c.Path)});
        EXPECT_EQ(curl.ExitCode, 0) << curl.Err;
        EXPECT_TRUE(curl.Out == c.Bytes) << curl.Out.size() << " bytes";
    }
}

TEST_F(NginxTest, RandomFileMatchesRandomBytes)
{
    const std::string url = Nginx.WriteRandomFile("/r.bin", 300000, 4);
    const TRunResult curl = Curl({"--http1.0", url});
    EXPECT_EQ(curl.ExitCode, 0) << curl.Err;
    // The same size and second argument must produce the same bytes again, so a test can compare a
    // download without keeping the file's content.
    EXPECT_TRUE(curl.Out == RandomTestBytes(300000, 4));
}

TEST_F(NginxTest, RedirectsCarryTheirLocations)
{
    Nginx.WriteFile("target.html", "the target\n");
    const std::string origin = "http://" + Nginx.HostPort();
    struct TCase {
        std::string Path;
        int Status;
        std::string Location;
    };
    // The numbered routes put the rest of the path behind the origin: /redirect/302/a/b.html leads
    // to /a/b.html there, whether or not that document exists. The relative route gives the path
    // alone, and the loop names itself.
    const TCase cases[] = {
        {"/redirect/301/target.html", 301, origin + "/target.html"},
        {"/redirect/302/target.html", 302, origin + "/target.html"},
        {"/redirect/302/a/b.html", 302, origin + "/a/b.html"},
        {"/redirect/relative/target.html", 302, "/target.html"},
        {"/redirect/loop", 302, "/redirect/loop"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        const TRawResponse raw = HttpGet10(Nginx.Port(), c.Path);
        EXPECT_EQ(raw.Status, c.Status) << raw.Header;
        EXPECT_EQ(raw.Field("Location"), c.Location);
    }
    // Followed to the end, each arrives at the document.
    for (const char* path : {"/redirect/301/target.html", "/redirect/relative/target.html"}) {
        // Without --location curl would stop at the redirect and still exit with 0, so the body is
        // what proves the arrival. The loop is not among these paths because it has no end.
        const TRunResult curl = Curl({"--http1.0", "--location", Nginx.Url(path)});
        EXPECT_EQ(curl.ExitCode, 0) << curl.Err;
        EXPECT_EQ(curl.Out, "the target\n");
    }
}

TEST_F(NginxTest, MissingDocumentIsNotFound)
{
    const TRawResponse raw = HttpGet10(Nginx.Port(), "/no-such-document.html");
    EXPECT_EQ(raw.Status, 404);
    // Compares from behind the first space, so the protocol version in the status line does not
    // matter.
    EXPECT_EQ(raw.StatusLine.substr(raw.StatusLine.find(' ') + 1), "404 Not Found");
    const TRunResult curl = Curl({"--http1.0", "--fail", Nginx.Url("/no-such-document.html")});
    // With --fail, curl exits with 22 when the server answers with an error status such as 404.
    EXPECT_EQ(curl.ExitCode, 22);
    EXPECT_NE(Nginx.ErrorLog().find("no-such-document.html"), std::string::npos);
}

TEST_F(NginxTest, HeadAnswersWithTheHeaderOnly)
{
    Nginx.WriteFile("page.html", TextPageOfSize(500));
    const TRawResponse raw = HttpExchange(Nginx.Port(), "HEAD /page.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(raw.Status, 200);
    EXPECT_EQ(raw.Field("Content-Length"), "500");
    EXPECT_EQ(raw.Field("Content-Type"), "text/html");
    // A HEAD answer announces the length a GET would bring but carries no body. It must count as
    // complete with 500 bytes announced and none received.
    EXPECT_TRUE(raw.Complete);
    EXPECT_EQ(raw.Body, "");
}

TEST(Nginx, InstancesRunSideBySideAndStopCompletely)
{
    TNginx a;
    TNginx b;
    EXPECT_NE(a.Port(), b.Port());
    a.WriteFile("who", "a");
    b.WriteFile("who", "b");
    EXPECT_EQ(HttpGet10(a.Port(), "/who").Body, "a");
    EXPECT_EQ(HttpGet10(b.Port(), "/who").Body, "b");
    EXPECT_NE(a.AccessLog().find("GET /who HTTP/1.0"), std::string::npos);

    // Kept before Stop, since the port is needed to show that nobody listens there afterwards.
    const std::uint16_t port = a.Port();
    a.Stop();
    EXPECT_EQ(TRawClient::ConnectError("127.0.0.1", port), ECONNREFUSED);
    // Stopping one instance must leave the other serving.
    EXPECT_EQ(HttpGet10(b.Port(), "/who").Body, "b");
}

TEST(Nginx, ExtraConfigurationAddsLocations)
{
    TNginxOptions options;
    // The return directive answers from the configuration itself, so no document has to be
    // written.
    options.ExtraServerConfig = "location = /teapot { return 418 \"short and stout\"; }";
    TNginx nginx(options);
    const TRawResponse raw = HttpGet10(nginx.Port(), "/teapot");
    EXPECT_EQ(raw.Status, 418);
    EXPECT_EQ(raw.Body, "short and stout");
}

TEST(Nginx, HttpsIsRefusedUntilItIsBuilt)
{
    TNginxOptions options;
    options.CertFile = "/nonexistent/cert.pem";
    options.KeyFile = "/nonexistent/key.pem";
    // The braces matter: as a statement, TNginx(options) would declare a new variable named
    // options and never pass the certificate settings.
    EXPECT_THROW(TNginx{options}, std::logic_error);
}
