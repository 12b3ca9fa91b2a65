// tavelk-get against scripted loopback servers: what it sends (verbose lines,
// posted data, credentials) and how it ends when a server misbehaves.
#include "GetRunner.h"
#include "support/TScriptedServer.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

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

TEST(Scripted, VerboseShowsStatesRequestAndResponseLinesOnStandardError)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello"));
    const TRunResult r = RunGet({"-v", server.Url("/a")});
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
    EXPECT_EQ(sent.rfind("> GET /a HTTP/1.0\n", 0), 0u) << sent;
    EXPECT_TRUE(Contains(r.Err, sent)) << r.Err << "\nsent:\n" << sent;
    for (const char* line : {"* ResolvingHost\n", "* Connected\n", "* AwaitingHeader\n", "* AwaitingBody\n", "* Ready\n",
                             "< HTTP/1.0 200 OK\n", "< Content-Type: text/plain\n"})
        EXPECT_TRUE(Contains(r.Err, line)) << line << " missing from:\n" << r.Err;
    EXPECT_LT(r.Err.find("> GET"), r.Err.find("< HTTP/1.0 200 OK"));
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
        EXPECT_EQ(request.rfind("POST /store HTTP/1.0\r\n", 0), 0u) << request.substr(0, end);
        EXPECT_TRUE(Contains(request.substr(0, end + 2), "\r\nContent-Type: " + c.Type + "\r\n")) << request.substr(0, end);
        EXPECT_TRUE(Contains(request.substr(0, end + 2), "\r\nContent-Length: 20000\r\n")) << request.substr(0, end);
        EXPECT_TRUE(request.substr(end + 4) == body);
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

struct TEndCase {
    const char* Name;
    TScript Script;
    int ExitCode;
    std::string Out;   // standard output without -o
    std::string Err;
};

// How a request ends decides the exit status, and with -o whether the file
// is written: an existing file is replaced only when the status is 0.
TEST(Scripted, TheEndOfTheExchangeDecidesTheExitStatusAndTheFile)
{
    const std::vector<TEndCase> cases = {
        {"complete", TScript::Respond("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfresh"), 0, "fresh", ""},
        {"closed inside the document",
         TScript().ReadHeader().Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789").Close(), 1, "0123456789",
         "tavelk-get: document incomplete: 10 of 1000 bytes received\n"},
        {"reset inside the document",
         TScript().ReadHeader().Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789").Pause(200).Reset(), 1,
         "0123456789", "tavelk-get: document incomplete: 10 of 1000 bytes received\n"},
        {"closed without an answer", TScript().ReadHeader().Close(), 1, "", "tavelk-get: empty reply from server\n"},
        {"status without a reason", TScript::Respond("HTTP/1.0 500\r\n\r\n"), 1, "", "tavelk-get: HTTP status 500\n"},
        {"forbidden", TScript::Respond("HTTP/1.0 403 Forbidden\r\n\r\nno"), 1, "", "tavelk-get: Forbidden\n"},
        {"document without a header", TScript::Respond("<HTML>\r\n<body>bare</body>\n"), 0, "<HTML>\r\n<body>bare</body>\n",
         ""},
        {"no content-length: the close ends it", TScript::Respond("HTTP/1.0 200 OK\r\n\r\nall of it"), 0, "all of it", ""},
    };
    for (const auto& c : cases) {
        {
            TScriptedServer server(c.Script);
            const TRunResult r = RunGet({server.Url("/doc")});
            EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Name << ": " << r.Err;
            EXPECT_EQ(r.Out, c.Out) << c.Name;
            EXPECT_EQ(r.Err, c.Err) << c.Name;
        }
        {
            TScriptedServer server(c.Script);
            TTempDir dir("tavelk-get-end");
            WriteTestFile(dir.File("doc"), "old");
            const TRunResult r = RunGet({"-o", dir.File("doc"), server.Url("/doc")});
            EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Name << " with -o: " << r.Err;
            EXPECT_EQ(ReadTestFile(dir.File("doc")), c.ExitCode == 0 ? c.Out : "old") << c.Name;
            EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"doc"}) << c.Name;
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
