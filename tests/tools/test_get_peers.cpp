// tavelk-get against real peers on loopback: nginx serving documents and
// redirects, tinyproxy in front of it, and curl fetching the same URLs for
// comparison (with --http1.0, and for the header lines with --http1.1 too).
#include "GetRunner.h"
#include "support/TClosedPort.h"
#include "support/TNginx.h"
#include "support/TTempDir.h"
#include "support/TTinyProxy.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <sys/stat.h>

namespace {

// Runs the built program as a child process and holds its exit code, output and messages against
// curl's for the same URL, or against the file in nginx's document root. One nginx and one proxy
// serve the whole suite, so the tests only read what is served and put their own output into
// temporary directories. Many cases run twice, direct and through the proxy, and the result has to
// be the same. Where curl is the yardstick, its own success is asserted first, because a failed
// reference would make the comparison worthless.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class Peers : public ::testing::Test {
protected:
    // Starting the servers once per suite saves time, but it makes their state common to the
    // tests: a test that changed a served file would change what the later ones get.
    static void SetUpTestSuite()
    {
        TNginxOptions options;
        // Slow enough that a download lasts over the progress bar's delay.
        options.ExtraServerConfig = "    location /slow/ { limit_rate 256k; }\n";
        Nginx = std::make_unique<TNginx>(options);
        Proxy = std::make_unique<TTinyProxy>();
        Nginx->WriteFile("small.html", TextPageOfSize(1234));
        Nginx->WriteFile("data.bin", RandomTestBytes(3 << 20, 5));
        Nginx->WriteFile("dir/page.htm", TextPageOfSize(300));
        // 640 KiB at 256 KiB per second takes about 2.5 seconds, long enough for the bar to
        // appear. The bar test also expects this size in its text.
        Nginx->WriteFile("slow/doc.bin", RandomTestBytes(640 << 10, 6));
    }
    static void TearDownTestSuite()
    {
        // The proxy goes before the server it forwards to.
        Proxy.reset();
        Nginx.reset();
    }

    static std::string Url(const std::string& path) { return Nginx->Url(path); }
    // The path is appended as it is, so it must begin with a slash.
    static std::string Served(const std::string& path) { return ReadTestFile(Nginx->DocRoot() + path); }

    static std::unique_ptr<TNginx> Nginx;
    static std::unique_ptr<TTinyProxy> Proxy;
};
std::unique_ptr<TNginx> Peers::Nginx;
std::unique_ptr<TTinyProxy> Peers::Proxy;

struct TDocumentCase {
    const char* Name;
    const char* Path;      // what both fetch
    const char* Served;    // the file whose bytes arrive in the end
};

const TDocumentCase DocumentCases[] = {
    {"empty", "/empty", "/empty"},
    {"small page", "/small.html", "/small.html"},
    {"three megabytes of binary data", "/data.bin", "/data.bin"},
    {"301 to an absolute location", "/redirect/301/small.html", "/small.html"},
    {"302 to an absolute location", "/redirect/302/data.bin", "/data.bin"},
    {"302 to a relative location", "/redirect/relative/dir/page.htm", "/dir/page.htm"},
};

TEST_F(Peers, DocumentsAreByteIdenticalToCurlsDirectAndThroughTheProxy)
{
    for (bool proxied : {false, true}) {
        for (const auto& c : DocumentCases) {
            const std::string label = std::string(c.Name) + (proxied ? " through the proxy" : " direct");
            // Only curl needs an option to follow redirects; the program follows them by itself.
            std::vector<std::string> ours, theirs{"-L"};
            if (proxied) {
                ours = {"-x", Proxy->HostPort()};
                theirs.insert(theirs.end(), {"-x", Proxy->HostPort()});
            }
            ours.push_back(Url(c.Path));
            theirs.push_back(Url(c.Path));

            const TRunResult got = RunGet(ours);
            const TRunResult curl = RunCurl(theirs);
            ASSERT_EQ(curl.ExitCode, 0) << label << ": " << curl.Err;
            EXPECT_EQ(got.ExitCode, 0) << label << ": " << got.Err;
            EXPECT_EQ(got.Err, "") << label;
            EXPECT_EQ(got.Out.size(), curl.Out.size()) << label;
            // Compared as a bool, so that a mismatch does not print megabytes of binary data; the
            // size check before it gives a readable hint.
            EXPECT_TRUE(got.Out == curl.Out) << label;
            // Agreement with curl alone would also hold if both got the same wrong page, so the
            // bytes are checked against the file on disk too.
            EXPECT_TRUE(got.Out == Served(c.Served)) << label;
        }
    }
}

// nginx sends its error page in one piece with the header; it is not the
// document and does not reach the output.
// nginx answers a range with 206 and its part, and an If-Modified-Since at
// the file's own time with 304 and nothing; both get what curl gets.
TEST_F(Peers, RangesAndTimeConditionsGetWhatCurlGets)
{
    const std::string small = Served("/small.html");
    struct stat st {};
    // The condition has to name the very second nginx reports as the file's modification time, so
    // it is taken from the served file and written in the HTTP date form, in GMT.
    ASSERT_EQ(::stat((Nginx->DocRoot() + "/small.html").c_str(), &st), 0);
    char modified[64];
    std::tm tm {};
    ::gmtime_r(&st.st_mtime, &tm);
    ASSERT_GT(std::strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", &tm), 0u);

    struct TCase {
        const char* Name;
        std::vector<std::string> Options;
        std::string Document;
    };
    // The page has 1234 bytes. Both ends of a range count, so 0-99 is 100 bytes; -100 begins at
    // byte 1134, and 1200- leaves 34 bytes. The long past date lets the whole page through.
    const std::vector<TCase> cases = {
        {"the first bytes", {"-r", "0-99"}, small.substr(0, 100)},
        {"the last bytes", {"-r", "-100"}, small.substr(small.size() - 100)},
        {"from a byte on", {"--range", "1200-"}, small.substr(1200)},
        {"changed since long ago", {"-z", "Sun, 06 Nov 1994 08:49:37 GMT"}, small},
        {"not changed since", {"-z", modified}, ""},
    };
    for (bool proxied : {false, true}) {
        for (const auto& c : cases) {
            const std::string label = std::string(c.Name) + (proxied ? " through the proxy" : " direct");
            std::vector<std::string> args = c.Options;
            if (proxied)
                args.insert(args.end(), {"-x", Proxy->HostPort()});
            args.push_back(Url("/small.html"));
            // The same arguments go to both programs, so these options must keep curl's spelling
            // and meaning.
            const TRunResult got = RunGet(args);
            const TRunResult curl = RunCurl(args);
            ASSERT_EQ(curl.ExitCode, 0) << label << ": " << curl.Err;
            EXPECT_EQ(got.ExitCode, 0) << label << ": " << got.Err;
            EXPECT_EQ(got.Err, "") << label;
            EXPECT_EQ(curl.Out, c.Document) << label;
            EXPECT_EQ(got.Out, c.Document) << label;
        }
    }
}

TEST_F(Peers, NotFoundExitsWithOneAndTheServersReason)
{
    for (bool proxied : {false, true}) {
        std::vector<std::string> args;
        if (proxied)
            args = {"--proxy", Proxy->HostPort()};
        args.push_back(Url("/no/such/page.html"));
        const TRunResult r = RunGet(args);
        EXPECT_EQ(r.ExitCode, 1) << proxied;
        EXPECT_EQ(r.Err, "tavelk-get: Not Found\n") << proxied;
        EXPECT_EQ(r.Out, "") << proxied;
    }
}

TEST_F(Peers, ARedirectLoopEndsAsAFailure)
{
    // The loop has no end of its own, so the program must stop it by itself. The limit passed here
    // only keeps a hanging run from blocking the suite.
    const TRunResult r = RunGet({Url("/redirect/loop")}, {}, 30000);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err.rfind("tavelk-get: ", 0), 0u) << r.Err;
    // The wording of the reason is left open, but there has to be one after the prefix.
    EXPECT_GT(r.Err.size(), std::string("tavelk-get: \n").size()) << r.Err;
}

TEST_F(Peers, AFailedRequestLeavesNoOutputFileAndKeepsAnExistingOne)
{
    TTempDir dir("tavelk-get-o");
    const std::string fresh = dir.File("fresh.html");
    const std::string kept = dir.File("kept.html");
    WriteTestFile(kept, "the old document");
    TClosedPort closed;

    // Two ways to fail: a server that answers with an error, and a port where no connection comes
    // about. The output file must be left alone in both.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {Url("/missing.html"), "tavelk-get: Not Found\n"},
        {closed.Url("/small.html"), "tavelk-get: Connection refused (Error #10061)\n"},
    };
    for (const auto& [url, message] : failures) {
        for (const std::string& target : {fresh, kept}) {
            const TRunResult r = RunGet({"-o", target, url});
            EXPECT_EQ(r.ExitCode, 1) << url;
            EXPECT_EQ(r.Err, message) << url;
        }
        // Checked after both targets have been tried: fresh.html must not exist, and no temporary
        // file may remain beside kept.html.
        EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"kept.html"}) << url;
        EXPECT_EQ(ReadTestFile(kept), "the old document") << url;
    }
}

TEST_F(Peers, ASuccessfulRequestWritesOrReplacesTheOutputFile)
{
    TTempDir dir("tavelk-get-o");
    const std::string kept = dir.File("kept.bin");
    WriteTestFile(kept, "the old document");
    // A mode that a newly created file would not normally get, so that finding it again proves the
    // replacement took it over.
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);

    TRunResult r = RunGet({"--output", dir.File("fresh.html"), Url("/small.html")});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(ReadTestFile(dir.File("fresh.html")), Served("/small.html"));

    // The 302 response comes first and may have a body of its own; only the final document may end
    // up in the file.
    r = RunGet({"-o", kept, "-x", Proxy->HostPort(), Url("/redirect/302/data.bin")});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(ReadTestFile(kept) == Served("/data.bin"));
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(DirectoryEntries(dir.Path()), (std::vector<std::string>{"fresh.html", "kept.bin"}));
}

TEST_F(Peers, HeadAndIncludePrintTheHeaderAsCurlDoes)
{
    struct TCase {
        std::vector<std::string> Ours;
        std::vector<std::string> Curls;
    };
    const std::vector<TCase> cases = {
        {{"-I", Url("/small.html")}, {"-I", Url("/small.html")}},
        {{"--head", Url("/empty")}, {"--head", Url("/empty")}},
        {{"-i", Url("/small.html")}, {"-i", Url("/small.html")}},
        {{"--include", Url("/empty")}, {"-i", Url("/empty")}},
        // Every response of the request, the relocation's included.
        {{"-i", Url("/redirect/302/small.html")}, {"-i", "-L", Url("/redirect/302/small.html")}},
    };
    // HTTP/1.0 beside curl's, and HTTP/1.1 beside curl's (nginx's answers
    // then differ in their Connection field).
    const std::vector<std::pair<std::string, std::string>> modes = {{"-0", "--http1.0"}, {"--http1.1", "--http1.1"}};
    // The first of each pair is the program's option and the second curl's. With puts it in front
    // of the case's own arguments.
    for (const auto& [ours, theirs] : modes) {
        for (const auto& c : cases) {
            const TRunResult got = RunGet(With({ours}, c.Ours));
            const TRunResult curl = RunCurl(With({theirs}, c.Curls));
            ASSERT_EQ(curl.ExitCode, 0) << c.Ours[0] << " " << c.Ours[1] << curl.Err;
            EXPECT_EQ(got.ExitCode, 0) << c.Ours[1] << got.Err;
            // The two requests may fall into different seconds.
            EXPECT_EQ(WithoutHeaderLines(got.Out, "Date"), WithoutHeaderLines(curl.Out, "Date"))
                << ours << " " << c.Ours[0] << " " << c.Ours[1];
            // nginx answers with an HTTP/1.1 status line even to an HTTP/1.0 request, so this
            // holds in both modes.
            EXPECT_EQ(got.Out.rfind("HTTP/1.1 ", 0), 0u) << got.Out;
        }
    }
}

TEST_F(Peers, HeadOfAMissingPageFailsAfterTheStatusLine)
{
    const TRunResult r = RunGet({"-I", Url("/missing.html")});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "tavelk-get: Not Found\n");
    // The header asked for is still printed although the run fails, unlike a plain fetch of a
    // missing page, which prints nothing to standard output.
    EXPECT_EQ(r.Out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r.Out;
}

TEST_F(Peers, AReaderThatGoesAwayIsAWriteError)
{
    // The argument after the script becomes $0, so $1 is the program and $2 the URL. A pipeline's
    // status is that of its last command, head, so the program's own is taken from PIPESTATUS,
    // which needs bash. With 3 MiB to send, the program is still writing when head leaves after 10
    // bytes.
    const std::string script = "\"$1\" \"$2\" | head -c 10 > /dev/null; echo \"${PIPESTATUS[0]}\"";
    const TRunResult r = TChildProcess::Run({"bash", "-c", script, "sh", TAVELK_GET_PATH, Url("/data.bin")}, 60000);
    EXPECT_EQ(r.Out, "1\n");
    EXPECT_EQ(r.Err, "tavelk-get: write error: Broken pipe\n");
}

// The progress bar, on a real terminal: script(1) gives the program one.
TEST_F(Peers, TheProgressBarShowsOnATerminalForASlowDownloadOnly)
{
    if (TChildProcess::FindProgram("script").empty())
        GTEST_SKIP() << "script(1) is not installed";
    TTempDir dir("tavelk-get-bar");
    auto onTerminal = [&](const std::string& path, const std::string& out, const std::string& options = "") {
        // script hands the command to a shell, hence the single quotes around the paths and the
        // URL; none of them may contain a single quote itself.
        const std::string command =
            std::string("'") + TAVELK_GET_PATH + "' " + options + " -o '" + out + "' '" + Url(path) + "'";
        // -e passes on the program's exit code, without which script would report its own, and -q
        // leaves out script's start and end messages. Both output streams of the program are the
        // terminal, so the bar arrives in Out.
        return TChildProcess::Run({"script", "-qefc", command, "/dev/null"}, 60000);
    };

    TRunResult slow = onTerminal("/slow/doc.bin", dir.File("slow.bin"));
    EXPECT_EQ(slow.ExitCode, 0) << slow.Out << slow.Err;
    EXPECT_TRUE(ReadTestFile(dir.File("slow.bin")) == Served("/slow/doc.bin"));
    // The carriage return redraws the bar in place, so the output holds all its states one after
    // another and the last one is searched for.
    EXPECT_NE(slow.Out.find("\r100% ["), std::string::npos) << slow.Out;
    EXPECT_NE(slow.Out.find("640.0 KiB of 640.0 KiB"), std::string::npos) << slow.Out;

    TRunResult fast = onTerminal("/small.html", dir.File("fast.html"));
    EXPECT_EQ(fast.ExitCode, 0) << fast.Out << fast.Err;
    // The small page is done before the bar's delay has passed.
    EXPECT_EQ(fast.Out, "");

    // -s: no bar, even on a terminal.
    TRunResult silent = onTerminal("/slow/doc.bin", dir.File("silent.bin"), "-s");
    EXPECT_EQ(silent.ExitCode, 0) << silent.Out << silent.Err;
    EXPECT_TRUE(ReadTestFile(dir.File("silent.bin")) == Served("/slow/doc.bin"));
    EXPECT_EQ(silent.Out, "");

    // Standard error into a pipe: never a bar, however long it takes.
    TRunResult piped = RunGet({"-o", dir.File("piped.bin"), Url("/slow/doc.bin")});
    EXPECT_EQ(piped.ExitCode, 0) << piped.Err;
    EXPECT_EQ(piped.Err, "");
}

} // namespace
