// tavelk-get with many URLs against a loopback server of the test's own that
// serves any number of connections at once: the order of standard output,
// outputs paired with URLs, -O and its refusals, --input-file, -Z with
// successes and failures mixed, and --parallel-max as the server sees it.
#include "GetRunner.h"
#include "support/TManyServer.h"
#include "support/TChildProcess.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

size_t Lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Standard output carries the documents in the order of the URLs, also when
// later ones arrive first (-Z) and when one in the middle fails.
TEST(ManyUrls, StandardOutputHoldsTheDocumentsInUrlOrder)
{
    TManyServer server;
    const std::vector<std::string> urls = {
        server.Url("/slow/400/first"), server.Url("/doc/second"), server.Url("/size/300000/big"),
        server.Url("/slow/150/fourth"), server.Url("/doc/fifth"),
    };
    const std::string expected = TManyServer::DocumentOf("first") + TManyServer::DocumentOf("second") +
                                 TManyServer::SizedDocumentOf(300000, "big") + TManyServer::DocumentOf("fourth") +
                                 TManyServer::DocumentOf("fifth");
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"-Z"}, {"--parallel", "--parallel-max", "2"}}) {
        const TRunResult r = RunGet(With(mode, urls));
        const std::string name = mode.empty() ? "one after another" : mode[0];
        EXPECT_EQ(r.ExitCode, 0) << name << ": " << r.Err;
        EXPECT_EQ(r.Err, "") << name;
        EXPECT_TRUE(r.Out == expected) << name << ": " << r.Out.size() << " bytes, " << expected.size() << " expected";
    }

    // -i: each document after its own header, still in order.
    const TRunResult r = RunGet({"-Z", "-i", server.Url("/slow/200/a"), server.Url("/doc/b")});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    const std::string a = TManyServer::DocumentOf("a"), b = TManyServer::DocumentOf("b");
    EXPECT_TRUE(r.Out == "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(a.size()) + "\r\n\r\n" + a +
                             "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b)
        << r.Out;
}

// With -Z the lines of -v interleave: each says whose it is.
TEST(ManyUrls, VerboseLinesOfTransfersAtOnceNameTheirTransfer)
{
    TManyServer server;
    const TRunResult r = RunGet({"-Z", "-v", server.Url("/slow/200/a"), server.Url("/doc/b")});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "[1] > GET /slow/200/a HTTP/1.1\n")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "[2] > GET /doc/b HTTP/1.1\n")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "[1] * Connected to 127.0.0.1 (127.0.0.1) port " + server.Port() + "\n")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "[2] * Connected to 127.0.0.1 (127.0.0.1) port " + server.Port() + "\n")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "[1] < HTTP/1.0 200 OK\n")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "[2] * Ready\n")) << r.Err;
    std::istringstream lines(r.Err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("[1] ", 0) == 0 || line.rfind("[2] ", 0) == 0) << line;
}

// -o and -O go with the URLs in order, wherever they stand; the URLs left
// over go to standard output; --output-dir holds the named files.
TEST(ManyUrls, OutputsPairWithTheUrlsInOrder)
{
    TManyServer server;
    for (const bool parallel : {false, true}) {
        TTempDir dir("tavelk-get-pair");
        TTempDir other("tavelk-get-abs");
        std::vector<std::string> args = {server.Url("/doc/one"), "-o", "first.txt", "--output-dir", dir.Path(),
                                         server.Url("/slow/100/two.html"), "-O", "-o", other.File("abs.txt"),
                                         server.Url("/doc/three"), "-o", "-", server.Url("/doc/four"),
                                         server.Url("/doc/five")};
        if (parallel)
            args.insert(args.begin(), "-Z");
        const TRunResult r = RunGet(args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(DirectoryEntries(dir.Path()), (std::vector<std::string>{"first.txt", "two.html"}));
        EXPECT_TRUE(ReadTestFile(dir.File("first.txt")) == TManyServer::DocumentOf("one"));
        EXPECT_TRUE(ReadTestFile(dir.File("two.html")) == TManyServer::DocumentOf("two.html"));
        // An absolute -o name stays where it points.
        EXPECT_TRUE(ReadTestFile(other.File("abs.txt")) == TManyServer::DocumentOf("three"));
        EXPECT_TRUE(r.Out == TManyServer::DocumentOf("four") + TManyServer::DocumentOf("five")) << r.Out;
    }

    // --remote-name-all names every URL that has no -o or -O of its own.
    TTempDir dir("tavelk-get-all");
    const TRunResult r = RunGet({"--remote-name-all", "--output-dir", dir.Path(), "-o", "mine", server.Url("/doc/x"),
                                 server.Url("/doc/y.txt"), server.Url("/doc/z.bin?v=2")});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(DirectoryEntries(dir.Path()), (std::vector<std::string>{"mine", "y.txt", "z.bin"}));
    EXPECT_TRUE(ReadTestFile(dir.File("z.bin")) == TManyServer::DocumentOf("z.bin"));
}

// A URL that -O cannot name a file after fails alone, with the reason after
// its URL and no request sent; the others are fetched, and the exit status
// is that of a failure.
TEST(ManyUrls, ARemoteNameThatIsRefusedFailsThatUrlOnly)
{
    TManyServer server;
    for (const bool parallel : {false, true}) {
        TTempDir dir("tavelk-get-refuse");
        std::vector<std::string> args = {"--remote-name-all", "--output-dir", dir.Path(),
                                         server.Url("/doc/"), server.Url("/doc/good.txt"), server.Url("/doc/.."),
                                         server.Url("/doc/a\\b")};
        if (parallel)
            args.insert(args.begin(), "-Z");
        const TRunResult r = RunGet(args);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"good.txt"});
        EXPECT_EQ(server.RequestsFor("/doc/"), 0u);
        EXPECT_EQ(server.RequestsFor("/doc/.."), 0u);
        EXPECT_EQ(Lines(r.Err), 3u) << r.Err;
        EXPECT_TRUE(Contains(r.Err, "tavelk-get: " + server.Url("/doc/") + ": -O: the URL's path has no last segment"))
            << r.Err;
        EXPECT_TRUE(Contains(r.Err, "tavelk-get: " + server.Url("/doc/..") + ": -O: ")) << r.Err;
        EXPECT_TRUE(Contains(r.Err, "tavelk-get: " + server.Url("/doc/a\\b") + ": -O: ")) << r.Err;
    }
}

// --input-file lists URLs one a line, after those of the command line; CR LF
// ends, blanks, empty lines and comments are taken as a person writes them.
TEST(ManyUrls, InputFileFromAFileAndFromStandardInput)
{
    TManyServer server;
    TTempDir dir("tavelk-get-list");
    const std::string list = "# my downloads\r\n" + server.Url("/doc/l1") + "\r\n\r\n   " + server.Url("/doc/l2") +
                             "  \n\t# " + server.Url("/doc/skipped") + "\n" + server.Url("/doc/l3");
    WriteTestFile(dir.File("list.txt"), list);
    const std::string listed =
        TManyServer::DocumentOf("l1") + TManyServer::DocumentOf("l2") + TManyServer::DocumentOf("l3");
    struct TCase {
        std::vector<std::string> Args;
        std::string Stdin;
        std::string Out;
    };
    const std::vector<TCase> cases = {
        {{"--input-file", dir.File("list.txt")}, "", listed},
        {{"--input-file", "-"}, list, listed},
        {{"-Z", "--input-file=-"}, list, listed},
        {{server.Url("/doc/cmd"), "--input-file", dir.File("list.txt")}, "", TManyServer::DocumentOf("cmd") + listed},
        {{"--input-file", dir.File("list.txt"), "--input-file", "-"}, server.Url("/doc/more") + "\n",
         listed + TManyServer::DocumentOf("more")},
    };
    for (const auto& c : cases) {
        const TRunResult r = RunGet(c.Args, c.Stdin);
        EXPECT_EQ(r.ExitCode, 0) << c.Args[0] << ": " << r.Err;
        EXPECT_TRUE(r.Out == c.Out) << c.Args[0] << ": " << r.Out;
    }
    EXPECT_EQ(server.RequestsFor("/doc/skipped"), 0u);

    // The outputs pair with the listed URLs too.
    const TRunResult named = RunGet({"--output-dir", dir.Path(), "-o", "a", "-O", "--input-file", "-"},
                                    server.Url("/doc/x1") + "\n" + server.Url("/doc/x2.txt") + "\n");
    EXPECT_EQ(named.ExitCode, 0) << named.Err;
    EXPECT_TRUE(ReadTestFile(dir.File("a")) == TManyServer::DocumentOf("x1"));
    EXPECT_TRUE(ReadTestFile(dir.File("x2.txt")) == TManyServer::DocumentOf("x2.txt"));

    // A list that cannot be read, or that holds no URL, fails before anything is sent.
    const size_t before = server.Accepted();
    const TRunResult missing = RunGet({"--input-file", dir.File("absent.txt")});
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_EQ(missing.Err.rfind("tavelk-get: Cannot open file " + dir.File("absent.txt"), 0), 0u) << missing.Err;
    const TRunResult empty = RunGet({"--input-file", "-"}, "# nothing\n\n");
    EXPECT_EQ(empty.ExitCode, 1);
    EXPECT_EQ(empty.Err, "tavelk-get: no URL given: the input file holds none\n");
    const TRunResult tooMany = RunGet({"-o", "a", "-o", "b", "--input-file", "-"}, server.Url("/doc/one") + "\n");
    EXPECT_EQ(tooMany.ExitCode, 1);
    EXPECT_EQ(tooMany.Err, "tavelk-get: 2 outputs (-o, -O) for 1 URL\n");
    EXPECT_EQ(server.Accepted(), before);
}

struct TMixCase {
    std::string Path;
    bool Ok;
    std::string Reason; // of a failure, after the URL
};

// Each transfer stands alone: failures among successes (and a failure that
// ends last) leave the successes' files whole, no file of their own, one line
// each on standard error, and the exit status of a failure even when the last
// URL succeeded.
TEST(ManyUrls, FailuresAmongSuccessesEachEndAlone)
{
    TManyServer server;
    const std::vector<TMixCase> cases = {
        {"/slowstatus/600/500/late", false, "Scripted Failure"},  // the first failure ends last
        {"/doc/ok1", true, ""},
        {"/status/404/missing", false, "Scripted Failure"},
        {"/slow/200/ok2", true, ""},
        {"/silent/quiet", false, "empty reply from server"},
        {"/partial/cut", false, "Connection timed out (Error #10060)"},
        {"/doc/ok3", true, ""},
    };
    for (const bool parallel : {true, false}) {
        TTempDir dir("tavelk-get-mix");
        std::vector<std::string> args = {"--timeout", "2"};
        if (parallel)
            args.push_back("-Z");
        for (size_t i = 0; i < cases.size(); ++i)
            args.insert(args.end(), {"-o", dir.File("f" + std::to_string(i)), server.Url(cases[i].Path)});
        const auto start = std::chrono::steady_clock::now();
        const TRunResult r = RunGet(args, {}, 60000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        std::vector<std::string> written;
        for (size_t i = 0; i < cases.size(); ++i) {
            const TMixCase& c = cases[i];
            if (c.Ok) {
                written.push_back("f" + std::to_string(i));
                EXPECT_TRUE(ReadTestFile(dir.File("f" + std::to_string(i))) == TManyServer::DocumentOf(c.Path.substr(c.Path.rfind('/') + 1)))
                    << c.Path;
            } else {
                EXPECT_TRUE(Contains(r.Err, "tavelk-get: " + server.Url(c.Path) + ": " + c.Reason + "\n"))
                    << c.Path << ":\n" << r.Err;
            }
        }
        EXPECT_EQ(DirectoryEntries(dir.Path()), written) << (parallel ? "-Z" : "one after another");
        EXPECT_EQ(Lines(r.Err), 4u) << r.Err;
        // At once, the slow ones overlap: the run lasts about the longest, not the sum.
        if (parallel) {
            EXPECT_LT(seconds, 2.0 + 0.6 + 0.2 + 2.0) << seconds;
        }
    }

    // curl 7.88 exits 0 here (the last transfer's status); the first failure in URL order decides.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"-Z"}}) {
        const TRunResult r = RunGet(With(mode, {server.Url("/slowstatus/300/403/first"), server.Url("/doc/then")}));
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_TRUE(r.Out == TManyServer::DocumentOf("then"));
        EXPECT_EQ(r.Err, "tavelk-get: " + server.Url("/slowstatus/300/403/first") + ": Scripted Failure\n");
    }
}

// --parallel-max is the most connections the server ever sees at once; -Z
// without it runs up to 50; without -Z, one.
TEST(ManyUrls, ParallelMaxIsHonouredAsTheServerSeesIt)
{
    struct TCase {
        std::vector<std::string> Options;
        size_t Urls;
        size_t Max;
    };
    const std::vector<TCase> cases = {
        {{}, 6, 1},
        {{"-Z", "--parallel-max", "1"}, 6, 1},
        {{"-Z", "--parallel-max", "4"}, 24, 4},
        {{"-Z"}, 120, 50},
    };
    for (const auto& c : cases) {
        TManyServer server;
        std::string list;
        std::string expected;
        for (size_t i = 0; i < c.Urls; ++i) {
            list += server.Url("/slow/150/n" + std::to_string(i)) + "\n";
            expected += TManyServer::DocumentOf("n" + std::to_string(i));
        }
        const TRunResult r = RunGet(With(c.Options, {"--input-file", "-"}), list);
        const std::string name = c.Options.empty() ? "without -Z" : c.Options.back();
        EXPECT_EQ(r.ExitCode, 0) << name << ": " << r.Err;
        EXPECT_TRUE(r.Out == expected) << name;
        EXPECT_EQ(server.Accepted(), c.Urls) << name;
        // The requests are slow enough that the limit is reached, never passed.
        EXPECT_EQ(server.MaxOpen(), c.Max) << name;
    }
}

// Two URLs for one file run one after the other, also with -Z, and the later
// one's document stays; the other transfers go on meanwhile.
TEST(ManyUrls, TwoUrlsForOneFileTakeTurns)
{
    TManyServer server;
    TTempDir dir("tavelk-get-same");
    const TRunResult r = RunGet({"-Z", "--output-dir", dir.Path(), "-o", "same", "-o", "other", "-o", "same",
                                 server.Url("/slow/200/a"), server.Url("/doc/b"), server.Url("/doc/c")});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(DirectoryEntries(dir.Path()), (std::vector<std::string>{"other", "same"}));
    EXPECT_TRUE(ReadTestFile(dir.File("same")) == TManyServer::DocumentOf("c"));
    EXPECT_TRUE(ReadTestFile(dir.File("other")) == TManyServer::DocumentOf("b"));

    // A device is no file to replace: any number write to it at once.
    TManyServer devices;
    std::vector<std::string> args = {"-Z"};
    for (int i = 0; i < 4; ++i)
        args.insert(args.end(), {"-o", "/dev/null", devices.Url("/slow/300/n" + std::to_string(i))});
    const TRunResult nulls = RunGet(args);
    EXPECT_EQ(nulls.ExitCode, 0) << nulls.Err;
    EXPECT_EQ(devices.MaxOpen(), 4u);
}

// Thousands of URLs at once on the one loop: every document byte for byte,
// in order, and never more connections than asked for.
TEST(ManyUrls, ThousandsAtOnce)
{
    TManyServer server;
    constexpr size_t count = 3000;
    std::string list, expected;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = "d" + std::to_string(i);
        list += server.Url(i % 500 == 7 ? "/status/404/" + name : "/doc/" + name) + "\n";
        if (i % 500 != 7)
            expected += TManyServer::DocumentOf(name);
    }
    const TRunResult r = RunGet({"-Z", "--parallel-max", "1000", "--input-file", "-"}, list, 120000);
    EXPECT_EQ(r.ExitCode, 1) << r.Err.substr(0, 2000);
    EXPECT_EQ(Lines(r.Err), 6u) << r.Err.substr(0, 2000);
    EXPECT_TRUE(r.Out == expected) << r.Out.size() << " bytes, " << expected.size() << " expected";
    EXPECT_EQ(server.Accepted(), count);
    EXPECT_LE(server.MaxOpen(), 1000u);
}

// Killed while several files arrive at once, the run leaves none of their
// fresh files behind.
TEST(ManyUrls, AnInterruptedParallelRunLeavesNoTemporaryFiles)
{
    TManyServer server;
    TTempDir dir("tavelk-get-intz");
    TTempDir logs("tavelk-get-log");
    TChildProcess child({TAVELK_GET_PATH, "-Z", "--timeout", "0", "--output-dir", dir.Path(), "-o", "a", "-o", "b",
                         "-o", "c", server.Url("/partial/a"), server.Url("/partial/b"), server.Url("/partial/c")},
                        logs.File("out"));
    ASSERT_TRUE(server.WaitForAccepted(3));
    for (int i = 0; i < 500 && DirectoryEntries(dir.Path()).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(DirectoryEntries(dir.Path()).size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.Stop(15, 5000);
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{});
    ASSERT_TRUE(child.WaitStatus().has_value());
    EXPECT_TRUE(WIFSIGNALED(*child.WaitStatus()));
}

// On a terminal (script(1) gives the program one), -Z shows one line for all
// the transfers once the run lasts, and ends it with the final counts.
TEST(ManyUrls, TheProgressLineOfParallelTransfersOnATerminal)
{
    if (TChildProcess::FindProgram("script").empty())
        GTEST_SKIP() << "script(1) is not installed";
    TManyServer server;
    TTempDir dir("tavelk-get-line");
    std::string command = std::string("'") + TAVELK_GET_PATH + "' -Z --parallel-max 2 --remote-name-all --output-dir '" +
                          dir.Path() + "'";
    for (int i = 0; i < 6; ++i)
        command += " '" + server.Url("/slow/500/f" + std::to_string(i)) + "'";
    command += " '" + server.Url("/status/404/gone") + "'";
    const TRunResult r = TChildProcess::Run({"script", "-qefc", command, "/dev/null"}, 60000);
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
    EXPECT_EQ(DirectoryEntries(dir.Path()).size(), 6u);
    EXPECT_TRUE(Contains(r.Out, " in flight, ")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "\r7 of 7 done, 0 in flight, ")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, ", 1 failed")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "tavelk-get: " + server.Url("/status/404/gone") + ": Scripted Failure")) << r.Out;
}

} // namespace
