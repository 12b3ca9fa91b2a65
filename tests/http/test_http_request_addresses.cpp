// A name with several addresses, end to end on loopback: the request goes to
// the one that accepts, wherever it stands in the lookup's answer, and a
// request whose every address refuses says how many were tried. The names
// come from the list seam, so no query leaves the machine.
#include "THttpCli.h"

#include "RequestFixture.h"
#include "support/LoopbackNet.h"
#include "support/TClosedPort.h"
#include "support/TScriptedServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void ResolveBothLoopbacks(const Strings& listed)
{
    TWSocket::SetListResolver([listed](const std::string& host, std::vector<std::string>& addresses) {
        if (host != "both.test")
            return 11001;
        addresses = listed;
        return 0;
    });
}

TEST_F(Request, ANameOfBothLoopbacksReachesTheOneThatListens)
{
    const struct {
        Strings Listed;
        bool ServerOnIpv6;
    } cases[] = {
        {{"::1", "127.0.0.1"}, false},
        {{"127.0.0.1", "::1"}, false},
        {{"::1", "127.0.0.1"}, true},
        {{"127.0.0.1", "::1"}, true},
    };
    const bool haveIpv6 = IPv6LoopbackAvailable();
    int skipped = 0;
    for (const auto& c : cases) {
        const std::string listening = c.ServerOnIpv6 ? "::1" : "127.0.0.1";
        const std::string row = testing::PrintToString(c.Listed) + " listening on " + listening;
        if (c.ServerOnIpv6 && !haveIpv6) {
            ++skipped;
            continue;
        }
        ResolveBothLoopbacks(c.Listed);
        TScriptedServerOptions options;
        options.IPv6 = c.ServerOnIpv6;
        TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nfound"), options);
        std::string atLookup;
        Cli.OnStateChange = [&](THttpCli* s) {
            if (s->State == HttpState::HostResolved)
                atLookup = s->ResolvedAddress;
        };
        Doc.Clear();
        Cli.URL = "http://both.test:" + std::to_string(server.Port()) + "/";
        EXPECT_EQ(Run(), 0) << row << ": " << Message;
        EXPECT_EQ(Document(), "found") << row;
        EXPECT_EQ(atLookup, c.Listed.front()) << row;
        EXPECT_EQ(Cli.ResolvedAddress, listening) << row;
        ASSERT_TRUE(server.WaitDone()) << row;
        EXPECT_NE(server.Request(0).find("Host: both.test\r\n"), std::string::npos) << row;
    }
    if (skipped > 0)
        GTEST_SKIP() << "no IPv6 loopback here: " << skipped << " rows with a server on ::1 skipped";
}

// Both refuse: the reason names the error of the last to fail and the
// count. Where ::1 is missing its attempt fails otherwise, and only the
// order of the two tells which error comes last.
TEST_F(Request, EveryAddressRefusingNamesTheLastErrorAndTheCount)
{
    TClosedPort closed;
    const bool haveIpv6 = IPv6LoopbackAvailable();
    for (const Strings& listed : {Strings{"::1", "127.0.0.1"}, Strings{"127.0.0.1", "::1"}}) {
        const std::string row = testing::PrintToString(listed);
        ResolveBothLoopbacks(listed);
        Cli.URL = "http://both.test:" + std::to_string(closed.Port()) + "/";
        EXPECT_EQ(Run(), 404) << row;
        if (haveIpv6 || listed.back() == "127.0.0.1") {
            EXPECT_EQ(Message, "can't connect: Connection refused (Error #10061); 2 addresses tried") << row;
            EXPECT_EQ(Cli.ErrorCode, 10061) << row;
        } else {
            EXPECT_EQ(Message.rfind("can't connect: ", 0), 0u) << Message;
            EXPECT_NE(Message.find("; 2 addresses tried"), std::string::npos) << Message;
        }
        EXPECT_EQ(Cli.ReasonPhrase, Message) << row;
        EXPECT_EQ(Cli.StatusCode, 404) << row;
        EXPECT_EQ(Cli.State, HttpState::Ready) << row;
    }
}

} // namespace
