// tavelk-get against scripted loopback servers: what it sends (verbose lines,
// posted data, credentials) and how it ends when a server misbehaves.
#include "GetRunner.h"
#include "support/TScriptedServer.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace {

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The header lines of a request with this field name (any case), without
// their line ends, in the order sent.
std::vector<std::string> FieldLines(const std::string& request, const std::string& name)
{
    std::vector<std::string> found;
    for (size_t pos = 0; pos < request.size();) {
        const size_t end = request.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        const std::string line = request.substr(pos, end - pos);
        bool match = line.size() > name.size() && line[name.size()] == ':';
        for (size_t i = 0; match && i < name.size(); ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (match)
            found.push_back(line);
        pos = end + 2;
    }
    return found;
}

TEST(Scripted, VerboseShowsStatesRequestAndResponseLinesOnStandardError)
{
    // HTTP/1.1 by default, HTTP/1.0 with -0.
    for (const auto& [mode, version] : {std::pair<std::string, std::string>{"--http1.1", "HTTP/1.1"}, {"-0", "HTTP/1.0"}}) {
        TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello"));
        const TRunResult r = RunGet({"-v", mode, server.Url("/a")});
        ASSERT_TRUE(server.WaitDone()) << server.Failures();
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, "hello");

        // Every line sent, in the order sent, as "> line".
        std::string sent;
        const std::string request = server.Request(0);
        for (size_t pos = 0; pos < request.size();) {
            const size_t end = request.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos);
            sent += "> " + request.substr(pos, end - pos) + "\n";
            pos = end + 2;
        }
        EXPECT_EQ(sent.rfind("> GET /a " + version + "\n", 0), 0u) << sent;
        EXPECT_TRUE(Contains(r.Err, sent)) << r.Err << "\nsent:\n" << sent;
        for (const char* line : {"* ResolvingHost\n", "* Connected\n", "* AwaitingHeader\n", "* AwaitingBody\n",
                                 "* Ready\n", "< HTTP/1.0 200 OK\n", "< Content-Type: text/plain\n"})
            EXPECT_TRUE(Contains(r.Err, line)) << line << " missing from:\n" << r.Err;
        EXPECT_LT(r.Err.find("> GET"), r.Err.find("< HTTP/1.0 200 OK"));
    }
}

TEST(Scripted, PostsAFileOrStandardInputWithItsType)
{
    TTempDir dir("tavelk-get-post");
    const std::string body = RandomTestBytes(20000, 3);
    WriteTestFile(dir.File("body.bin"), body);

    struct TCase {
        std::vector<std::string> Args;
        std::string Stdin;
        std::string Type;
    };
    const std::vector<TCase> cases = {
        {{"-d", dir.File("body.bin"), "--content-type", "application/octet-stream"}, "", "application/octet-stream"},
        {{"--data-file", "-"}, body, "application/x-www-form-urlencoded"},
    };
    for (const auto& c : cases) {
        TScriptedServer server(TScript().ReadHeader().ReadBytes(body.size()).Send("HTTP/1.0 201 Created\r\n\r\nstored").Close());
        std::vector<std::string> args = c.Args;
        args.push_back(server.Url("/store"));
        const TRunResult r = RunGet(args, c.Stdin);
        ASSERT_TRUE(server.WaitDone()) << server.Failures();
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, "stored");
        const std::string request = server.Request(0);
        const size_t end = request.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(request.rfind("POST /store HTTP/1.1\r\n", 0), 0u) << request.substr(0, end);
        EXPECT_TRUE(Contains(request.substr(0, end + 2), "\r\nContent-Type: " + c.Type + "\r\n")) << request.substr(0, end);
        EXPECT_TRUE(Contains(request.substr(0, end + 2), "\r\nContent-Length: 20000\r\n")) << request.substr(0, end);
        EXPECT_TRUE(request.substr(end + 4) == body);
    }
}

// With several URLs each request posts the whole data, from a file or from
// standard input (read once), one after another or at once.
TEST(Scripted, EveryUrlPostsTheSameData)
{
    TTempDir dir("tavelk-get-posts");
    const std::string body = RandomTestBytes(30000, 5);
    WriteTestFile(dir.File("body.bin"), body);
    for (const bool parallel : {false, true}) {
        for (const bool fromStdin : {false, true}) {
            const TScript script = TScript().ReadHeader().ReadBytes(body.size()).Send("HTTP/1.0 200 OK\r\n\r\ntaken;").Close();
            TScriptedServer server({script, script, script});
            std::vector<std::string> args = {"-d", fromStdin ? "-" : dir.File("body.bin")};
            if (parallel)
                args.push_back("-Z");
            for (const char* path : {"/a", "/b", "/c"})
                args.push_back(server.Url(path));
            const TRunResult r = RunGet(args, fromStdin ? body : std::string());
            ASSERT_TRUE(server.WaitDone()) << server.Failures();
            EXPECT_EQ(r.ExitCode, 0) << r.Err;
            EXPECT_EQ(r.Out, "taken;taken;taken;");
            for (size_t i = 0; i < 3; ++i) {
                const std::string request = server.Request(i);
                const size_t end = request.find("\r\n\r\n");
                ASSERT_NE(end, std::string::npos);
                EXPECT_EQ(request.rfind("POST /", 0), 0u) << request.substr(0, end);
                EXPECT_TRUE(request.substr(end + 4) == body) << parallel << fromStdin << i;
            }
        }
    }
}

TEST(Scripted, AMissingDataFileFailsBeforeAnyConnection)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    TTempDir dir("tavelk-get-post");
    const TRunResult r = RunGet({"-o", dir.File("out"), "-d", dir.File("absent.txt"), server.Url("/")});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err.rfind("tavelk-get: ", 0), 0u) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "absent.txt")) << r.Err;
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{});
}

TEST(Scripted, UserSendsBasicCredentials)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nin"));
    const TRunResult r = RunGet({"-u", "aladdin:open sesame", server.Url("/")});
    ASSERT_TRUE(server.WaitDone()) << server.Failures();
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(Contains(server.Request(0), "\r\nAuthorization: Basic YWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n")) << server.Request(0);
}

struct TWireCase {
    const char* Name;
    std::vector<std::string> Ours;   // options, before the URL
    std::vector<std::string> Curls;  // curl's same option; empty: curl has none to compare
    std::string Field;
    std::vector<std::string> Lines;  // the field's lines as sent; empty: none is sent
    bool Proxied = false;            // the server plays an HTTP proxy
};

// Each setting of the command line reaches the request, in the line curl
// sends for the same option, and -v shows the line as sent.
TEST(Scripted, EachRequestOptionShowsOnTheWireAsCurlSendsIt)
{
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::vector<TWireCase> cases = {
        {"default agent", {}, {}, "User-Agent", {"User-Agent: Mozilla/3.0 (compatible)"}},
        {"agent", {"-A", "probe/2.1 (test)"}, {"-A", "probe/2.1 (test)"}, "User-Agent", {"User-Agent: probe/2.1 (test)"}},
        {"empty agent", {"--user-agent="}, {"-A", ""}, "User-Agent", {}},
        {"referer", {"-e", "http://from.test/page?q=1"}, {"-e", "http://from.test/page?q=1"}, "Referer",
         {"Referer: http://from.test/page?q=1"}},
        {"cookie", {"--cookie", "a=1; b=two"}, {"-b", "a=1; b=two"}, "Cookie", {"Cookie: a=1; b=two"}},
        {"range", {"-r", "0-99"}, {"-r", "0-99"}, "Range", {"Range: bytes=0-99"}},
        {"open range", {"--range=500-"}, {"-r", "500-"}, "Range", {"Range: bytes=500-"}},
        {"suffix range", {"-r", "-500"}, {"-r", "-500"}, "Range", {"Range: bytes=-500"}},
        {"several ranges", {"-r", "0-1,5-7"}, {"-r", "0-1,5-7"}, "Range", {"Range: bytes=0-1,5-7"}},
        {"date as servers write it", {"-z", date}, {"-z", date}, "If-Modified-Since", {"If-Modified-Since: " + date}},
        {"date of the old form", {"--time-cond", "Sunday, 06-Nov-94 08:49:37 GMT"},
         {"-z", "Sunday, 06-Nov-94 08:49:37 GMT"}, "If-Modified-Since", {"If-Modified-Since: " + date}},
        {"date of asctime", {"-z", "Sun Nov  6 08:49:37 1994"}, {"-z", "Sun Nov  6 08:49:37 1994"}, "If-Modified-Since",
         {"If-Modified-Since: " + date}},
        {"ISO date with an offset", {"-z", "1994-11-06T10:49:37+0200"}, {}, "If-Modified-Since", {"If-Modified-Since: " + date}},
        {"no cache", {"--no-cache"}, {}, "Pragma", {"Pragma: no-cache"}},
        {"no date, no pragma, no range by default", {}, {}, "If-Modified-Since", {}},
        {"proxy user", {"-U", "pat:s3cret"}, {"-U", "pat:s3cret"}, "Proxy-Authorization",
         {"Proxy-Authorization: Basic cGF0OnMzY3JldA=="}, true},
        {"proxy user without a proxy", {"--proxy-user", "pat:s3cret"}, {"-U", "pat:s3cret"}, "Proxy-Authorization", {}},
    };
    for (const auto& c : cases) {
        auto run = [&c](bool curl, TScriptedServer& server) {
            std::vector<std::string> args = curl ? c.Curls : c.Ours;
            if (!curl)
                args.push_back("-v");
            if (c.Proxied) {
                args.insert(args.end(), {"-x", server.HostPort(), "http://localhost/doc"});
            } else {
                args.push_back(server.Url("/doc"));
            }
            return curl ? RunCurl(args) : RunGet(args);
        };
        TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nok"));
        const TRunResult r = run(false, server);
        ASSERT_TRUE(server.WaitDone()) << c.Name << ": " << server.Failures();
        EXPECT_EQ(r.ExitCode, 0) << c.Name << ": " << r.Err;
        EXPECT_EQ(r.Out, "ok") << c.Name;
        const std::string request = server.Request(0);
        EXPECT_EQ(FieldLines(request, c.Field), c.Lines) << c.Name << ":\n" << request;
        for (const std::string& line : c.Lines)
            EXPECT_TRUE(Contains(r.Err, "\n> " + line + "\n")) << c.Name << ":\n" << r.Err;
        if (c.Name == std::string("no date, no pragma, no range by default")) {
            for (const char* field : {"Pragma", "Range", "Referer", "Cookie", "Proxy-Authorization"})
                EXPECT_EQ(FieldLines(request, field), std::vector<std::string>{}) << field;
        }

        if (c.Curls.empty())
            continue;
        TScriptedServer curlServer(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nok"));
        const TRunResult curl = run(true, curlServer);
        ASSERT_TRUE(curlServer.WaitDone()) << c.Name << ": " << curlServer.Failures();
        EXPECT_EQ(curl.ExitCode, 0) << c.Name << ": " << curl.Err;
        EXPECT_EQ(FieldLines(curlServer.Request(0), c.Field), FieldLines(request, c.Field)) << c.Name;
    }
}

// A value that would go into the request with a control character in it is a
// usage error: exit status 2, the reason and the usage text, and not a byte
// sent.
TEST(Scripted, AControlCharacterInARequestValueIsAUsageErrorAndNothingIsSent)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-A", "agent\r\nX-Injected: 1"}, "--user-agent"},
        {{"-e", "http://from/\r\n"}, "--referer"},
        {{"-b", "a=1\nb=2"}, "--cookie"},
        {{"--range", "0-1\r\n"}, "--range"},
        {{"-z", "Sun, 06 Nov 1994 08:49:37 GMT\r\nX: y"}, "--time-cond"},
        {{"-x", server.HostPort(), "-U", "pat:s3\rcret"}, "--proxy-user"},
        {{"-u", "ann:pass\x7f"}, "--user"},
        {{"-d", "-", "--content-type", "text/plain\r\nX: y"}, "--content-type"},
    };
    for (const auto& [options, name] : cases) {
        std::vector<std::string> args = options;
        args.push_back(server.Url("/"));
        const TRunResult r = RunGet(args, "data", 10000);
        EXPECT_EQ(r.ExitCode, 2) << name;
        EXPECT_EQ(r.Err.rfind("tavelk-get: the value of " + name + " holds a control character (byte 0x", 0), 0u)
            << name << ": " << r.Err;
        EXPECT_TRUE(Contains(r.Err, "Usage: tavelk-get [options] URL...\n")) << name;
        EXPECT_EQ(r.Out, "") << name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

// A relocated request asks for the range of the command line again, as curl
// -L does, and never for one that a server's Content-Range field suggested.
TEST(Scripted, ARelocatedRequestAsksForTheSameRange)
{
    const std::string moved = "HTTP/1.0 302 Found\r\nLocation: /b\r\nContent-Range: bytes 5-9/100\r\n\r\n";
    struct TCase {
        std::vector<std::string> Ours, Curls;
        std::vector<std::string> Range;
    };
    const std::vector<TCase> cases = {
        {{"-r", "0-99"}, {"-L", "-r", "0-99"}, {"Range: bytes=0-99"}},
        {{}, {"-L"}, {}},
    };
    for (const auto& c : cases) {
        for (const bool curl : {false, true}) {
            TScriptedServer server({TScript::Respond(moved), TScript::Respond("HTTP/1.0 200 OK\r\n\r\nthere")});
            std::vector<std::string> args = curl ? c.Curls : c.Ours;
            args.push_back(server.Url("/a"));
            const TRunResult r = curl ? RunCurl(args) : RunGet(args);
            ASSERT_TRUE(server.WaitDone()) << server.Failures();
            EXPECT_EQ(r.ExitCode, 0) << r.Err;
            EXPECT_EQ(r.Out, "there");
            EXPECT_EQ(FieldLines(server.Request(0), "Range"), c.Range) << (curl ? "curl" : "ours");
            EXPECT_EQ(FieldLines(server.Request(1), "Range"), c.Range) << (curl ? "curl" : "ours") << "\n" << server.Request(1);
        }
    }
}

// --max-redirs N follows N relocations and fails at the next, making as many
// requests as curl -L --max-redirs N; without it the limit is 20.
TEST(Scripted, MaxRedirsStopsWhereCurlStops)
{
    for (const int limit : {0, 2, 20}) {
        size_t connections[2] = {};
        for (const bool curl : {false, true}) {
            TScriptedServerOptions options;
            options.RepeatLastScript = true;
            TScriptedServer server(TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /loop\r\n\r\n"), options);
            std::vector<std::string> args;
            if (curl)
                args = {"-L", "--max-redirs", std::to_string(limit)};
            else if (limit != 20)
                args = {"--max-redirs", std::to_string(limit)};
            args.push_back(server.Url("/loop"));
            const TRunResult r = curl ? RunCurl(args) : RunGet(args);
            ASSERT_TRUE(server.WaitForConnections(static_cast<size_t>(limit) + 1)) << limit;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            connections[curl] = server.ConnectionCount();
            EXPECT_NE(r.ExitCode, 0) << limit;
            if (!curl) {
                EXPECT_EQ(r.Err, "tavelk-get: HTTP relocation limit exceeded: more than " + std::to_string(limit) +
                                     " relocations\n");
            }
        }
        EXPECT_EQ(connections[0], static_cast<size_t>(limit) + 1) << limit;
        EXPECT_EQ(connections[0], connections[1]) << limit;
    }
}

// A 304 answer to -z means the copy the user has is current: with -o, an
// existing file stays as it was and none is made, as curl does.
TEST(Scripted, NotModifiedLeavesTheOutputFileAsItIs)
{
    for (const bool curl : {false, true}) {
        TTempDir dir("tavelk-get-304");
        WriteTestFile(dir.File("kept.html"), "the copy I have");
        for (const char* name : {"kept.html", "fresh.html"}) {
            TScriptedServer server(TScript::Respond("HTTP/1.0 304 Not Modified\r\n\r\n"));
            const std::vector<std::string> args = {"-z", "Sun, 06 Nov 1994 08:49:37 GMT", "-o", dir.File(name),
                                                   server.Url("/page")};
            const TRunResult r = curl ? RunCurl(args) : RunGet(args);
            ASSERT_TRUE(server.WaitDone()) << server.Failures();
            EXPECT_EQ(r.ExitCode, 0) << name << (curl ? " curl: " : ": ") << r.Err;
            EXPECT_EQ(r.Err, "") << name;
        }
        EXPECT_EQ(ReadTestFile(dir.File("kept.html")), "the copy I have") << (curl ? "curl" : "ours");
        EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"kept.html"}) << (curl ? "curl" : "ours");
    }
}

// -s keeps standard error quiet on a failure (the exit status still tells),
// -S brings the reason back; usage errors are always shown.
TEST(Scripted, SilentHidesTheReasonOfAFailureAndShowErrorBringsItBack)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-s"}, ""},
        {{"--silent"}, ""},
        {{"-sS"}, "tavelk-get: Forbidden\n"},
        {{"--silent", "--show-error"}, "tavelk-get: Forbidden\n"},
        {{"-S"}, "tavelk-get: Forbidden\n"},
    };
    for (const auto& [options, err] : cases) {
        TScriptedServer server(TScript::Respond("HTTP/1.0 403 Forbidden\r\n\r\nno"));
        std::vector<std::string> args = options;
        args.push_back(server.Url("/"));
        const TRunResult r = RunGet(args);
        EXPECT_EQ(r.ExitCode, 1) << options[0];
        EXPECT_EQ(r.Err, err) << options[0];
        EXPECT_EQ(r.Out, "") << options[0];
    }
    const TRunResult usage = RunGet({"-s", "--max-redirs", "many", "http://127.0.0.1:9/"}, {}, 10000);
    EXPECT_EQ(usage.ExitCode, 2);
    EXPECT_EQ(usage.Err.rfind("tavelk-get: bad --max-redirs 'many'", 0), 0u) << usage.Err;
}

struct TEndCase {
    const char* Name;
    TScript Script;
    int ExitCode;
    std::string Out;   // standard output without -o
    std::string Err;   // with -0 (HTTP/1.0)
    std::string KeptErr = "same"; // over HTTP/1.1, where the component finds a cut answer itself
};

// How a request ends decides the exit status, and with -o whether the file
// is written: an existing file is replaced only when the status is 0.
TEST(Scripted, TheEndOfTheExchangeDecidesTheExitStatusAndTheFile)
{
    const std::vector<TEndCase> cases = {
        {"complete", TScript::Respond("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfresh"), 0, "fresh", ""},
        {"closed inside the document",
         TScript().ReadHeader().Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789").Close(), 1, "0123456789",
         "tavelk-get: document incomplete: 10 of 1000 bytes received\n",
         "tavelk-get: document cut short: connection closed 990 bytes short of the document's end\n"},
        {"reset inside the document",
         TScript().ReadHeader().Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789").Pause(200).Reset(), 1,
         "0123456789", "tavelk-get: document incomplete: 10 of 1000 bytes received\n",
         "tavelk-get: document cut short: connection closed 990 bytes short of the document's end\n"},
        {"closed without an answer", TScript().ReadHeader().Close(), 1, "", "tavelk-get: empty reply from server\n"},
        {"status without a reason", TScript::Respond("HTTP/1.0 500\r\n\r\n"), 1, "", "tavelk-get: HTTP status 500\n"},
        {"forbidden", TScript::Respond("HTTP/1.0 403 Forbidden\r\n\r\nno"), 1, "", "tavelk-get: Forbidden\n"},
        {"document without a header", TScript::Respond("<HTML>\r\n<body>bare</body>\n"), 0, "<HTML>\r\n<body>bare</body>\n",
         ""},
        {"no content-length: the close ends it", TScript::Respond("HTTP/1.0 200 OK\r\n\r\nall of it"), 0, "all of it", ""},
    };
    for (const auto& c : cases) {
        for (const std::string mode : {"-0", "--http1.1"}) {
            const std::string name = std::string(c.Name) + " " + mode;
            {
                TScriptedServer server(c.Script);
                const TRunResult r = RunGet({mode, server.Url("/doc")});
                EXPECT_EQ(r.ExitCode, c.ExitCode) << name << ": " << r.Err;
                EXPECT_EQ(r.Out, c.Out) << name;
                EXPECT_EQ(r.Err, mode == "-0" || c.KeptErr == "same" ? c.Err : c.KeptErr) << name;
            }
            {
                TScriptedServer server(c.Script);
                TTempDir dir("tavelk-get-end");
                WriteTestFile(dir.File("doc"), "old");
                const TRunResult r = RunGet({mode, "-o", dir.File("doc"), server.Url("/doc")});
                EXPECT_EQ(r.ExitCode, c.ExitCode) << name << " with -o: " << r.Err;
                EXPECT_EQ(ReadTestFile(dir.File("doc")), c.ExitCode == 0 ? c.Out : "old") << name;
                EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"doc"}) << name;
            }
        }
    }
}

TEST(Scripted, ControlBytesInTheUrlAreRefusedBeforeAnythingIsSent)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    const TRunResult r = RunGet({server.Url("/a\r\nX-Injected: 1")});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err.rfind("tavelk-get: ", 0), 0u) << r.Err;
    EXPECT_EQ(r.Out, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(Scripted, AServerThatSaysNothingIsGivenUpAfterTheTimeout)
{
    TScriptedServer server(TScript().ReadHeader().HoldOpen(20000));
    const auto start = std::chrono::steady_clock::now();
    const TRunResult r = RunGet({"--timeout", "1", server.Url("/")}, {}, 20000);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "tavelk-get: Connection timed out (Error #10060)\n");
    // Bounded by the option, not by the test's own 20 s limit.
    EXPECT_LT(seconds, 10.0);
}

// The document reaches the output as it arrives, not at the end: the first
// part is readable while the server still holds the second back.
TEST(Scripted, TheDocumentIsWrittenAsItArrives)
{
    TScriptedServer server(
        TScript().ReadHeader().Send("HTTP/1.0 200 OK\r\n\r\nfirst part;").Pause(6000).Send("second part").Close());
    TTempDir dir("tavelk-get-fifo");
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TChildProcess child({TAVELK_GET_PATH, "-o", fifo, server.Url("/")}, dir.File("log"));
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);

    auto readFor = [fd](int ms) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char block[256];
                const ssize_t n = ::read(fd, block, sizeof block);
                if (n > 0)
                    got.append(block, static_cast<size_t>(n));
                else if (n == 0 && !got.empty() && got.find("second") != std::string::npos)
                    break;
                else if (n == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return got;
    };
    EXPECT_EQ(readFor(4500), "first part;");
    EXPECT_EQ(readFor(10000), "second part");
    ::close(fd);
    for (int i = 0; i < 1000 && child.Running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child.Stop(15, 5000);
    ASSERT_TRUE(child.WaitStatus().has_value());
    EXPECT_TRUE(WIFEXITED(*child.WaitStatus()) && WEXITSTATUS(*child.WaitStatus()) == 0) << ReadTestFile(dir.File("log"));
}

// Two runs writing one -o file: the second is refused while the first
// downloads, and the first's document arrives whole.
TEST(Scripted, ASecondWriterOfTheSameFileIsRefused)
{
    TScriptedServer slow(TScript().ReadHeader().Send("HTTP/1.0 200 OK\r\n\r\nfirst part;").Pause(1500).Send("second part").Close());
    TScriptedServer other(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nother document"));
    TTempDir dir("tavelk-get-two");
    TTempDir logs("tavelk-get-log");
    const std::string target = dir.File("doc");
    TChildProcess first({TAVELK_GET_PATH, "-o", target, slow.Url("/")}, logs.File("first"));
    ASSERT_TRUE(slow.WaitForReceived(0, 1));
    for (int i = 0; i < 200 && DirectoryEntries(dir.Path()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(DirectoryEntries(dir.Path()).size(), 1u);

    const TRunResult second = RunGet({"-o", target, other.Url("/")});
    EXPECT_EQ(second.ExitCode, 1);
    EXPECT_EQ(second.Err, "tavelk-get: Cannot create file " + target + ": File exists\n");
    EXPECT_EQ(other.ConnectionCount(), 0u);

    for (int i = 0; i < 1000 && first.Running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first.Stop(15, 5000);
    ASSERT_TRUE(first.WaitStatus().has_value());
    EXPECT_TRUE(WIFEXITED(*first.WaitStatus()) && WEXITSTATUS(*first.WaitStatus()) == 0) << ReadTestFile(logs.File("first"));
    EXPECT_EQ(ReadTestFile(target), "first part;second part");
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"doc"});
}

// What a killed run left beside the file (nobody holds it any more) is
// removed by the next run that writes the file.
TEST(Scripted, TheFreshFileOfAKilledRunIsRemovedByTheNext)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nwhole"));
    TTempDir dir("tavelk-get-left");
    WriteTestFile(dir.File("doc.tavelk-new"), "half of a killed run's document");
    const TRunResult r = RunGet({"-o", dir.File("doc"), server.Url("/")});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(ReadTestFile(dir.File("doc")), "whole");
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"doc"});
}

TEST(Scripted, AnInterruptedDownloadLeavesNoTemporaryFile)
{
    TScriptedServer server(TScript().ReadHeader().Send("HTTP/1.0 200 OK\r\n\r\nsome of it").HoldOpen(20000));
    TTempDir dir("tavelk-get-int");
    TTempDir logs("tavelk-get-log");
    TChildProcess child({TAVELK_GET_PATH, "-o", dir.File("doc"), server.Url("/")}, logs.File("out"));
    ASSERT_TRUE(server.WaitForReceived(0, 1));
    // The temporary file exists while the document arrives...
    for (int i = 0; i < 200 && DirectoryEntries(dir.Path()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(DirectoryEntries(dir.Path()).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.Stop(15, 5000);
    // ...and goes with the program.
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{});
    ASSERT_TRUE(child.WaitStatus().has_value());
    EXPECT_TRUE(WIFSIGNALED(*child.WaitStatus()));
}

} // namespace
