// Persistent connections against a one-connection loopback peer, so that the
// same source runs on every system's socket (under wine, WinSock): requests
// one after another on one connection, a body by its length and one by its
// chunks. The peer accepts a single connection: a client that opened a second
// one would find nobody to answer it.
#include "THttpCli.h"

#include "support/TLoopbackServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads up to and including the empty line that ends a request header.
std::string ReadHeader(TPeerSocket peer, std::string& held)
{
    for (;;) {
        if (const size_t end = held.find("\r\n\r\n"); end != std::string::npos) {
            std::string header = held.substr(0, end + 4);
            held.erase(0, end + 4);
            return header;
        }
        char buffer[4096];
        const int n = ReceiveSome(peer, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        held.append(buffer, static_cast<size_t>(n));
    }
}

TEST(KeepAlivePeer, RequestsFollowEachOtherOnOneConnection)
{
    std::string first, second, third;
    TLoopbackServer peer("127.0.0.1", [&](TPeerSocket s) {
        std::string held;
        first = ReadHeader(s, held);
        WriteAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        second = ReadHeader(s, held);
        WriteAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "4;x=y\r\nchun\r\n3\r\nked\r\n0\r\nTrailer: dropped\r\n\r\n");
        third = ReadHeader(s, held);
        WriteAll(s, "HTTP/1.1 204 No Content\r\n\r\n");
        ReadToEnd(s);
    });
    ASSERT_TRUE(peer.Listening());

    THttpCli cli;
    cli.KeepAlive = true;
    cli.Timeout = 10;
    TMemoryStream doc;
    cli.ResponseStream = &doc;
    const auto fetch = [&](const std::string& path) {
        doc.Clear();
        cli.URL = "http://127.0.0.1:" + peer.Port() + path;
        cli.Get();
        return std::string(doc.Memory(), static_cast<size_t>(doc.Size()));
    };
    EXPECT_EQ(fetch("/a"), "hello");
    EXPECT_FALSE(cli.ConnectionReused);
    EXPECT_EQ(fetch("/b"), "chunked");
    EXPECT_TRUE(cli.ConnectionReused);
    EXPECT_EQ(fetch("/c"), "");
    EXPECT_EQ(cli.StatusCode, 204);
    EXPECT_TRUE(cli.ConnectionReused);
    EXPECT_EQ(first.rfind("GET /a HTTP/1.1\r\n", 0), 0u) << first;
    EXPECT_EQ(second.rfind("GET /b HTTP/1.1\r\n", 0), 0u) << second;
    EXPECT_EQ(third.rfind("GET /c HTTP/1.1\r\n", 0), 0u) << third;
}

} // namespace
