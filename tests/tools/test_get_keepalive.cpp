// tavelk-get's connections as a server of the test's own sees them: the
// transfers of a run share kept connections (HTTP/1.1, the default), -0 gives
// every request one of its own (HTTP/1.0), -Z keeps within --parallel-max
// connections, and -v says whether a request went over a new connection or a
// kept one.
#include "GetRunner.h"
#include "support/TManyServer.h"
#include "support/TScriptedServer.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The lines of text that start with prefix, in their order.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

struct TModeCase {
    std::vector<std::string> Args;
    size_t Connections; // that one server sees for three URLs one after another
    std::string Version;
};

// Three URLs one after another: one connection for all of them, unless -0
// asks for HTTP/1.0, which takes one per request.
TEST(KeptConnections, UrlsOneAfterAnotherShareOneConnection)
{
    const std::vector<TModeCase> cases = {
        {{}, 1, "HTTP/1.1"},
        {{"--http1.1"}, 1, "HTTP/1.1"},
        {{"-0"}, 3, "HTTP/1.0"},
        {{"--http1.0"}, 3, "HTTP/1.0"},
        {{"-0", "--http1.1"}, 1, "HTTP/1.1"},
    };
    for (const TModeCase& c : cases) {
        const std::string name = c.Args.empty() ? "(default)" : c.Args.back();
        TManyServer server(0, 60000, TManyKeep::Http11);
        const TRunResult r =
            RunGet(With(c.Args, {"-v", server.Url("/doc/a"), server.Url("/size/70000/b"), server.Url("/doc/c")}));
        EXPECT_EQ(r.ExitCode, 0) << name << ": " << r.Err;
        EXPECT_TRUE(r.Out == TManyServer::DocumentOf("a") + TManyServer::SizedDocumentOf(70000, "b") +
                                 TManyServer::DocumentOf("c"))
            << name << ": " << r.Out.size() << " bytes";
        EXPECT_EQ(server.Requests(), 3u) << name;
        EXPECT_EQ(server.Accepted(), c.Connections) << name;
        EXPECT_EQ(server.Reused(), 3 - c.Connections) << name;
        EXPECT_EQ(LinesStartingWith(r.Err, "> GET "),
                  (std::vector<std::string>{"> GET /doc/a " + c.Version, "> GET /size/70000/b " + c.Version,
                                            "> GET /doc/c " + c.Version}))
            << name;
        EXPECT_EQ(server.Failures(), "") << name;
    }
}

// A HEAD answer has no body and a POST sends one: neither stops the next
// request from taking the same connection.
TEST(KeptConnections, HeadAndPostShareTheConnectionToo)
{
    TTempDir dir("tavelk-get-keep-post");
    WriteTestFile(dir.File("body.bin"), RandomTestBytes(30000, 9));
    const std::vector<std::string> names = {"a", "b", "c"};
    std::string heads, documents;
    for (const std::string& name : names) {
        const std::string length = std::to_string(TManyServer::DocumentOf(name).size());
        heads += "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n";
        documents += TManyServer::DocumentOf(name);
    }
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-I"}, heads},
        {{"-d", dir.File("body.bin")}, documents},
        {{"-Z", "--parallel-max", "1", "-d", dir.File("body.bin")}, documents},
    };
    for (const auto& [args, expected] : cases) {
        TManyServer server(0, 60000, TManyKeep::Http11);
        std::vector<std::string> all = args;
        for (const std::string& name : names)
            all.push_back(server.Url("/doc/" + name));
        const TRunResult r = RunGet(all, {}, 30000);
        EXPECT_EQ(r.ExitCode, 0) << args[0] << ": " << r.Err;
        EXPECT_TRUE(r.Out == expected) << args[0] << ": " << r.Out.substr(0, 200);
        EXPECT_EQ(server.Requests(), 3u) << args[0];
        EXPECT_EQ(server.Accepted(), 1u) << args[0];
        EXPECT_EQ(server.Failures(), "") << args[0];
    }
}

// Each server keeps its own connection: URLs that alternate between two
// servers still take one connection to each.
TEST(KeptConnections, EachServerKeepsItsOwnConnection)
{
    TManyServer first(0, 60000, TManyKeep::Http11);
    TManyServer second(0, 60000, TManyKeep::Http11);
    std::vector<std::string> urls;
    std::string expected;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "n" + std::to_string(i);
        urls.push_back((i % 2 == 0 ? first : second).Url("/doc/" + name));
        expected += TManyServer::DocumentOf(name);
    }
    const TRunResult r = RunGet(urls);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(r.Out == expected) << r.Out.size() << " bytes";
    for (const TManyServer* server : {&first, &second}) {
        EXPECT_EQ(server->Requests(), 3u);
        EXPECT_EQ(server->Accepted(), 1u);
    }
}

// -Z with 10 URLs and --parallel-max 2: never more than 2 connections open
// at once, and every document whole and in its place; kept, those 2 carry
// all 10 requests.
TEST(KeptConnections, TransfersAtOnceStayWithinParallelMax)
{
    const std::vector<TModeCase> cases = {
        {{}, 2, "HTTP/1.1"},
        {{"-0"}, 10, "HTTP/1.0"},
    };
    for (const TModeCase& c : cases) {
        const std::string name = c.Args.empty() ? "(default)" : c.Args.back();
        TManyServer server(0, 60000, TManyKeep::Http11);
        std::vector<std::string> args = With(c.Args, {"-Z", "--parallel-max", "2"});
        std::string expected;
        for (int i = 0; i < 10; ++i) {
            // Slow enough that two are in flight at once; one in five larger
            // than a read.
            const std::string doc = "d" + std::to_string(i);
            if (i % 5 == 3) {
                args.push_back(server.Url("/size/100000/" + doc));
                expected += TManyServer::SizedDocumentOf(100000, doc);
            } else {
                args.push_back(server.Url("/slow/60/" + doc));
                expected += TManyServer::DocumentOf(doc);
            }
        }
        const TRunResult r = RunGet(args);
        EXPECT_EQ(r.ExitCode, 0) << name << ": " << r.Err;
        EXPECT_TRUE(r.Out == expected) << name << ": " << r.Out.size() << " bytes of " << expected.size();
        EXPECT_EQ(server.Requests(), 10u) << name;
        EXPECT_EQ(server.MaxOpen(), 2u) << name;
        EXPECT_EQ(server.Accepted(), c.Connections) << name;
        EXPECT_EQ(server.Failures(), "") << name;
    }
}

// -v: the request on a new connection says where it connected (the address
// the name led to), one on a kept connection says so instead; each line
// comes before its request's first line.
TEST(KeptConnections, VerboseSaysWhetherAConnectionIsNewOrKept)
{
    struct TCase {
        std::string Host;
        std::vector<std::string> Args;
        size_t New;
    };
    const std::vector<TCase> cases = {
        {"127.0.0.1", {}, 1},
        {"localhost", {}, 1},
        {"127.0.0.1", {"-0"}, 3},
    };
    for (const TCase& c : cases) {
        const std::string name = c.Host + (c.Args.empty() ? "" : " " + c.Args[0]);
        TManyServer server(0, 60000, TManyKeep::Http11);
        const std::string base = "http://" + c.Host + ":" + server.Port();
        const TRunResult r = RunGet(With(c.Args, {"-v", base + "/doc/a", base + "/doc/b", base + "/doc/c"}));
        EXPECT_EQ(r.ExitCode, 0) << name << ": " << r.Err;
        const std::string connected = "* Connected to " + c.Host + " (127.0.0.1) port " + server.Port();
        const std::string reused = "* Re-using existing connection with host " + c.Host;
        std::vector<std::string> expected;
        for (size_t i = 0; i < 3; ++i)
            expected.push_back(i < c.New ? connected : reused);
        EXPECT_EQ(LinesStartingWith(r.Err, "* Connected to "), std::vector<std::string>(c.New, connected)) << r.Err;
        EXPECT_EQ(LinesStartingWith(r.Err, "* Re-using "), std::vector<std::string>(3 - c.New, reused)) << r.Err;
        // In their order, each before the request it carries.
        std::vector<std::string> order;
        std::istringstream in(r.Err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("* Connected to ", 0) == 0 || line.rfind("* Re-using ", 0) == 0 || line.rfind("> GET ", 0) == 0)
                order.push_back(line.substr(0, 6) == "> GET " ? line.substr(0, line.find(' ', 6)) : line);
        EXPECT_EQ(order, (std::vector<std::string>{expected[0], "> GET /doc/a", expected[1], "> GET /doc/b", expected[2],
                                                   "> GET /doc/c"}))
            << name << ":\n" << r.Err;
        EXPECT_EQ(server.Accepted(), c.New) << name;
    }
}

// Through a proxy the connection is the proxy's: its name, address and port.
TEST(KeptConnections, VerboseNamesTheProxyConnectedTo)
{
    TScriptedServer proxy(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    const TRunResult r = RunGet({"-v", "-x", proxy.HostPort(), "http://localhost:1/far"});
    ASSERT_TRUE(proxy.WaitDone()) << proxy.Failures();
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "ok");
    EXPECT_EQ(LinesStartingWith(r.Err, "* Connected to "),
              std::vector<std::string>{"* Connected to 127.0.0.1 (127.0.0.1) port " + std::to_string(proxy.Port())})
        << r.Err;
    EXPECT_EQ(Count(r.Err, "Re-using"), 0u);
}

} // namespace
