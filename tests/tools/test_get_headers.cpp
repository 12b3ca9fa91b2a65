// tavelk-get -H against scripted loopback servers: the request header lines
// the server sees, those of an -H @FILE, and the lines refused before any
// connection.
#include "GetRunner.h"
#include "support/TScriptedServer.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// The header lines of a request, request line first, without their ends.
std::vector<std::string> HeaderLines(const std::string& request)
{
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < request.size();) {
        const size_t end = request.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        lines.push_back(request.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

const std::string Accept = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
const std::string Agent = "User-Agent: Mozilla/3.0 (compatible)";

struct THeaderCase {
    const char* Name;
    std::vector<std::string> Options; // before the URL; "FILE" stands for the header file's name
    std::string FileText;             // the header file's content
    std::vector<std::string> Lines;   // after the request line; "HOST" stands for the server's host
};

// Each -H reaches the request in the place the rules give it, and -v shows
// the lines as sent.
TEST(Headers, TheServerSeesTheLinesAsTheRulesPlaceThem)
{
    const std::vector<THeaderCase> cases = {
        {"none", {}, "", {Accept, Agent, "Host: HOST"}},
        {"Accept replaced in its place", {"-H", "Accept: application/json"}, "", {"Accept: application/json", Agent, "Host: HOST"}},
        {"User-Agent removed", {"-H", "User-Agent:"}, "", {Accept, "Host: HOST"}},
        {"an empty line after the others", {"--header", "X-Empty;"}, "", {Accept, Agent, "Host: HOST", "X-Empty:"}},
        {"Host as given, letters in any case",
         {"-H", "host: example.test:81", "--header=x-a: 1", "-H", "accept: */*"},
         "",
         {"accept: */*", Agent, "host: example.test:81", "x-a: 1"}},
        {"-H beats -A and -e, whatever their order",
         {"-H", "User-Agent: mine/1", "-A", "other/2", "-e", "http://ref/", "-H", "Referer:"},
         "",
         {Accept, "User-Agent: mine/1", "Host: HOST"}},
        {"lines of a file, CR LF and LF, empty lines skipped, in place among the others",
         {"-H", "X-First: 1", "-H", "@FILE", "-H", "X-Last: 3"},
         "Accept: text/html\r\n\r\nUser-Agent:\nX-File: 2\r\nX-Empty;",
         {"Accept: text/html", "Host: HOST", "X-First: 1", "X-File: 2", "X-Empty:", "X-Last: 3"}},
    };
    for (const THeaderCase& c : cases) {
        TTempDir dir("tavelk-get-headers");
        WriteTestFile(dir.File("headers.txt"), c.FileText);
        TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nok"));
        std::vector<std::string> args = {"-v"};
        for (const std::string& option : c.Options)
            args.push_back(option == "@FILE" ? "@" + dir.File("headers.txt") : option);
        args.push_back(server.Url("/doc"));
        const TRunResult r = RunGet(args);
        ASSERT_TRUE(server.WaitDone()) << c.Name << ": " << server.Failures();
        EXPECT_EQ(r.ExitCode, 0) << c.Name << ": " << r.Err;
        EXPECT_EQ(r.Out, "ok") << c.Name;
        std::vector<std::string> expected = {"GET /doc HTTP/1.1"};
        for (std::string line : c.Lines) {
            if (line.size() >= 4 && line.compare(line.size() - 4, 4, "HOST") == 0)
                line = line.substr(0, line.size() - 4) + server.HostPort().substr(0, server.HostPort().rfind(':'));
            expected.push_back(line);
        }
        const std::vector<std::string> sent = HeaderLines(server.Request(0));
        EXPECT_EQ(sent, expected) << c.Name;
        for (const std::string& line : sent)
            EXPECT_NE(r.Err.find("> " + line + "\n"), std::string::npos) << c.Name << ": " << line << "\n" << r.Err;
    }
}

// A relocated request carries the lines too.
TEST(Headers, ARelocatedRequestCarriesTheLines)
{
    TScriptedServer server({TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n"),
                            TScript::Respond("HTTP/1.0 200 OK\r\n\r\nthere")});
    const TRunResult r = RunGet({"-H", "X-Token: 7", "-H", "Accept:", server.Url("/a")});
    ASSERT_TRUE(server.WaitDone()) << server.Failures();
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "there");
    ASSERT_EQ(server.ConnectionCount(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<std::string> sent = HeaderLines(server.Request(i));
        ASSERT_EQ(sent.size(), 4u) << server.Request(i);
        EXPECT_EQ(sent[1], Agent);
        EXPECT_EQ(sent[3], "X-Token: 7");
    }
}

// A line that would break the request, or is no header line, is a usage
// error: exit status 2, the reason and the usage text, and no connection.
TEST(Headers, ABadLineOnTheCommandLineIsAUsageErrorBeforeAnyConnection)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-H", "X-A: 1\r\nX-Injected: 1"}, "tavelk-get: the value of --header holds a control character (byte 0x0D)"},
        {{"--header", "X-A: 1\n"}, "tavelk-get: the value of --header holds a control character (byte 0x0A)"},
        {{"-HX-A\r: 1"}, "tavelk-get: the value of --header holds a control character (byte 0x0D)"},
        {{"-H", "X A: 1"}, "tavelk-get: bad --header 'X A: 1': the line has a name with a character"},
        {{"-H", "X-A"}, "tavelk-get: bad --header 'X-A': the line is neither"},
        {{"-H", ": v"}, "tavelk-get: bad --header ': v': the line has no name"},
        {{"-H", "@-"}, "tavelk-get: bad --header '@-': header lines are not read from standard input"},
    };
    for (const auto& [options, message] : cases) {
        std::vector<std::string> args = options;
        args.push_back(server.Url("/"));
        const TRunResult r = RunGet(args, {}, 10000);
        EXPECT_EQ(r.ExitCode, 2) << message;
        EXPECT_EQ(r.Err.rfind(message, 0), 0u) << r.Err;
        EXPECT_NE(r.Err.find("Usage: tavelk-get [options] URL...\n"), std::string::npos) << message;
        EXPECT_EQ(r.Out, "") << message;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

// A header file that cannot be read, or holds a bad line, fails the run
// before any connection and before any output file is made.
TEST(Headers, AMissingFileOrABadLineInItFailsTheRunBeforeAnyConnection)
{
    TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\n"));
    TTempDir dir("tavelk-get-headers");
    WriteTestFile(dir.File("cr.txt"), "X-A: 1\r\nX-B: a\rb\r\n");
    WriteTestFile(dir.File("name.txt"), "X-A: 1\n\nBad Name: 2\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"absent.txt", "absent.txt"},
        {"cr.txt", "header line 2 of " + dir.File("cr.txt") + " holds a control character"},
        {"name.txt", "header line 2 of " + dir.File("name.txt") + " has a name with a character"},
    };
    for (const auto& [file, message] : cases) {
        const TRunResult r = RunGet({"-o", dir.File("out"), "-H", "@" + dir.File(file), server.Url("/")}, {}, 10000);
        EXPECT_EQ(r.ExitCode, 1) << file;
        EXPECT_EQ(r.Err.rfind("tavelk-get: ", 0), 0u) << r.Err;
        EXPECT_NE(r.Err.find(message), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find('\r'), std::string::npos) << "the bad line is not repeated: " << r.Err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_EQ(DirectoryEntries(dir.Path()), (std::vector<std::string>{"cr.txt", "name.txt"}));
}

} // namespace
