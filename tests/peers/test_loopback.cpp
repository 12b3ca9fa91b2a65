// Loopback helpers: a closed port refuses every connect and cannot be taken
// by a server meanwhile; listener ownership is read correctly.
#include "support/LoopbackNet.h"
#include "support/TClosedPort.h"
#include "support/TRawClient.h"
#include "support/TScriptedServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// errno of binding and listening on the port with SO_REUSEADDR, as nginx does; 0 when it worked.
int ListenError(bool ipv6, std::uint16_t port)
{
    const TLoopbackAddress address(ipv6, port);
    const int fd = socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int error = 0;
    if (bind(fd, address.Get(), address.Length) != 0 || listen(fd, 1) != 0)
        error = errno;
    close(fd);
    return error;
}

} // namespace

TEST(ClosedPort, RefusesEveryConnectAndCannotBeTaken)
{
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        if (ipv6 && !IPv6LoopbackAvailable())
            continue;
        TClosedPort closed(ipv6);
        EXPECT_NE(closed.Port(), 0);
        EXPECT_EQ(closed.Host(), LoopbackHost(ipv6));
        EXPECT_EQ(closed.Url("/x"), "http://" + LoopbackHostPort(ipv6, closed.Port()) + "/x");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(TRawClient::ConnectError(closed.Host(), closed.Port()), ECONNREFUSED);
        EXPECT_EQ(ListenError(ipv6, closed.Port()), EADDRINUSE);
    }
}

TEST(LoopbackNet, ProcessListensOnTellsListenersFromOtherSockets)
{
    TScriptedServer server(TScript::Respond(""));
    TClosedPort closed;
    EXPECT_TRUE(ProcessListensOn(getpid(), server.Port()));
    EXPECT_FALSE(ProcessListensOn(getpid(), closed.Port()));
    // The parent of this test does not hold our listener.
    EXPECT_FALSE(ProcessListensOn(getppid(), server.Port()));
}

TEST(LoopbackNet, FreePortCanBeListenedOn)
{
    const std::uint16_t port = FreeLoopbackPort();
    EXPECT_NE(port, 0);
    // Free a moment ago; a parallel test could take it, but not in the
    // microseconds between these two lines often enough to matter.
    EXPECT_EQ(ListenError(false, port), 0);
}
