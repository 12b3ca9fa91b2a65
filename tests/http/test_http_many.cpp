// Thousands of THttpCli on one event loop, against a loopback server of the
// test's own that carries them all at once: every document arrives byte for
// byte to the component that asked for it, with exactly one OnRequestDone
// each; failing and hanging requests among them disturb none of the others;
// components destroyed while the rest are in flight (from another's event and
// from outside) report nothing and harm nothing. Written over the platform's
// faces only, so that the same source runs on every system (a few hundred in
// flight under wine, where each socket costs far more).
#include "THttpCli.h"
#include "support/TManyServer.h"

#include "support/SocketTestHelpers.h"
#include "Streams.h"
#include "TWSocket.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

#ifdef _WIN32
constexpr int InFlight = 300;
#else
constexpr int InFlight = 2000;
#endif
// Bounds every wait: a run this long means something is stuck.
constexpr int RunLimitMs = 120000;

// One component, its document and what it reported.
struct TClient {
    std::unique_ptr<THttpCli> Http = std::make_unique<THttpCli>();
    TMemoryStream Body;
    int Done = 0;
    uint16_t Error = 0;
};

class HttpMany : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
#ifndef _WIN32
        // Each request holds two descriptors here (ours and the server's).
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
#endif
    }

    void SetUp() override
    {
#ifndef _WIN32
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            && limit.rlim_cur < static_cast<rlim_t>(2 * InFlight + 200))
            GTEST_SKIP() << "the descriptor limit (" << limit.rlim_cur << ", hard " << limit.rlim_max
                         << ") is below the " << 2 * InFlight + 200 << " that " << InFlight
                         << " requests in flight need";
#endif
    }

    void TearDown() override { TWSocket::SetResolver(nullptr); }

    // Starts client i on url; its report goes into the record.
    static void Start(TClient& c, const std::string& url, int timeoutSeconds = 60)
    {
        c.Http->URL = url;
        c.Http->Timeout = timeoutSeconds;
        c.Http->ResponseStream = &c.Body;
        c.Http->OnRequestDone = [&c](THttpCli*, THttpRequest, uint16_t error) {
            ++c.Done;
            c.Error = error;
        };
        c.Http->StartRequest(THttpRequest::Get);
    }

    static std::string Text(TMemoryStream& stream)
    {
        return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    }

    // Runs the loop until finished(i) holds for every client i, or the time
    // limit; then a little longer, time for a second OnRequestDone were there one.
    static ::testing::AssertionResult RunUntilEach(const std::function<bool(int)>& finished)
    {
        int count = 0;
        const bool all = RunUntil(
            [&] {
                count = 0;
                for (int i = 0; i < InFlight; ++i)
                    count += finished(i);
                return count == InFlight;
            },
            RunLimitMs);
        RunFor(100);
        if (all)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << count << " of " << InFlight << " finished";
    }

    // Whether client i got document i, whole, and reported it once.
    static ::testing::AssertionResult GotItsDocument(TClient& c, int i)
    {
        if (c.Done != 1)
            return ::testing::AssertionFailure() << "client " << i << ": " << c.Done << " OnRequestDone";
        if (c.Error != 0 || c.Http->StatusCode != 200)
            return ::testing::AssertionFailure() << "client " << i << ": error " << c.Error << ", status "
                                                 << c.Http->StatusCode << " " << c.Http->ReasonPhrase;
        if (Text(c.Body) != TManyServer::DocumentOf(std::to_string(i)))
            return ::testing::AssertionFailure() << "client " << i << ": " << c.Body.Size()
                                                 << " bytes, not its own document of "
                                                 << TManyServer::DocumentOf(std::to_string(i)).size();
        return ::testing::AssertionSuccess();
    }
};

TEST_F(HttpMany, ThousandsInFlightEachGetTheirOwnDocument)
{
    // No answer leaves the server before every request has arrived: all of
    // them are in flight at once.
    TManyServer server(InFlight);
    ASSERT_TRUE(server.Listening());
    std::vector<TClient> clients(InFlight);
    for (int i = 0; i < InFlight; ++i)
        Start(clients[i], server.Url("/doc/" + std::to_string(i)));

    ASSERT_TRUE(RunUntilEach([&](int i) { return clients[i].Done > 0; }))
        << "the server read " << server.Requests();
    EXPECT_EQ(server.Requests(), static_cast<size_t>(InFlight));
    EXPECT_GE(server.MaxOpen(), static_cast<size_t>(InFlight));
    for (int i = 0; i < InFlight; ++i)
        EXPECT_TRUE(GotItsDocument(clients[i], i));
    EXPECT_EQ(server.Failures(), "");
}

// Among the many: connects refused, names that do not resolve, names that
// do (through the lookup pool), and requests the server never answers (a
// short Timeout ends them). Each ends its own way; the others are untouched.
TEST_F(HttpMany, FailingAndHangingRequestsAmongManyDisturbNoOther)
{
    enum TKind { Document, ByName, Refused, Unresolved, Hanging };
    const auto kindOf = [](int i) {
        switch (i % 20) {
        case 3: return Refused;
        case 8: return Unresolved;
        case 13: return Hanging;
        case 1: case 5: case 11: case 17: return ByName;
        default: return Document;
        }
    };
    TWSocket::SetResolver([](const std::string& host, std::string& address) {
        if (host != "many.test")
            return 11001;
        address = "127.0.0.1";
        return 0;
    });
    TRefusingPort refusing;
    int arriving = 0; // requests that reach the server
    for (int i = 0; i < InFlight; ++i)
        arriving += kindOf(i) != Refused && kindOf(i) != Unresolved;
    TManyServer server(arriving);
    ASSERT_TRUE(server.Listening());

    std::vector<TClient> clients(InFlight);
    for (int i = 0; i < InFlight; ++i) {
        const std::string doc = "/doc/" + std::to_string(i);
        switch (kindOf(i)) {
        case Document: Start(clients[i], server.Url(doc)); break;
        case ByName: Start(clients[i], "http://many.test:" + server.Port() + doc); break;
        case Refused: Start(clients[i], "http://127.0.0.1:" + refusing.Port() + doc); break;
        case Unresolved: Start(clients[i], "http://nowhere" + std::to_string(i) + ".test:" + server.Port() + doc); break;
        case Hanging: Start(clients[i], server.Url("/hang"), 3); break;
        }
    }
    ASSERT_TRUE(RunUntilEach([&](int i) { return clients[i].Done > 0; }));

    for (int i = 0; i < InFlight; ++i) {
        TClient& c = clients[i];
        switch (kindOf(i)) {
        case Document:
        case ByName:
            EXPECT_TRUE(GotItsDocument(c, i));
            break;
        case Refused:
        case Unresolved:
        case Hanging: {
            const uint16_t expected = kindOf(i) == Refused ? 10061 : kindOf(i) == Unresolved ? 11001 : 10060;
            EXPECT_EQ(c.Done, 1) << i;
            EXPECT_EQ(c.Error, expected) << i;
            EXPECT_EQ(c.Http->StatusCode, 404) << i;
            EXPECT_EQ(c.Body.Size(), 0) << i;
            break;
        }
        }
    }
    EXPECT_EQ(server.Failures(), "");
}

// With every request in flight (the server holds the answers): some
// components are destroyed from outside, some by another component's
// OnRequestDone (while their own request still hangs), some destroy
// themselves in their OnRequestDone. A destroyed component reports nothing
// more; every other one gets its document.
TEST_F(HttpMany, ComponentsDestroyedWhileManyAreInFlight)
{
    enum TKind { Kept, DestroyedFromOutside, KillsAVictim, Victim, DestroysItself };
    const auto kindOf = [](int i) {
        switch (i % 10) {
        case 2: return DestroyedFromOutside;
        case 4: return KillsAVictim;
        case 5: return Victim; // the one before it destroys it
        case 7: return DestroysItself;
        default: return Kept;
        }
    };
    TManyServer server(-1);
    ASSERT_TRUE(server.Listening());
    std::vector<TClient> clients(InFlight);
    for (int i = 0; i < InFlight; ++i) {
        TClient& c = clients[i];
        Start(c, server.Url(kindOf(i) == Victim ? "/hang" : "/doc/" + std::to_string(i)));
        if (kindOf(i) == KillsAVictim && i + 1 < InFlight) {
            TClient& victim = clients[i + 1];
            c.Http->OnRequestDone = [&c, &victim](THttpCli*, THttpRequest, uint16_t error) {
                ++c.Done;
                c.Error = error;
                victim.Http.reset();
            };
        } else if (kindOf(i) == DestroysItself) {
            c.Http->OnRequestDone = [&c](THttpCli*, THttpRequest, uint16_t error) {
                ++c.Done;
                c.Error = error;
                c.Http.reset();
            };
        }
    }
    ASSERT_TRUE(RunUntil([&] { return server.Requests() == static_cast<size_t>(InFlight); }, RunLimitMs))
        << server.Requests() << " of " << InFlight << " requests arrived";
    for (int i = 0; i < InFlight; ++i)
        if (kindOf(i) == DestroyedFromOutside)
            clients[i].Http.reset();
    server.Release();

    ASSERT_TRUE(RunUntilEach([&](int i) {
        switch (kindOf(i)) {
        case DestroyedFromOutside: return true;
        case Victim: return !clients[i].Http; // gone once the one before it is done
        default: return clients[i].Done > 0;
        }
    }));

    for (int i = 0; i < InFlight; ++i) {
        TClient& c = clients[i];
        switch (kindOf(i)) {
        case DestroyedFromOutside:
        case Victim:
            EXPECT_EQ(c.Done, 0) << i;
            EXPECT_FALSE(c.Http) << i;
            break;
        case DestroysItself:
            EXPECT_FALSE(c.Http) << i;
            EXPECT_EQ(c.Done, 1) << i;
            EXPECT_EQ(Text(c.Body), TManyServer::DocumentOf(std::to_string(i))) << i;
            break;
        case Kept:
        case KillsAVictim:
            EXPECT_TRUE(GotItsDocument(c, i));
            break;
        }
    }
    // The destroyed ones closed their connections; nothing is left open but
    // what the kept ones may not have closed yet.
    EXPECT_TRUE(RunUntil([&] { return server.Open() == 0; }, RunLimitMs)) << server.Open() << " still open";
    EXPECT_EQ(server.Failures(), "");
}

} // namespace
