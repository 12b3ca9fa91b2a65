// TWSocket against servers the tests start on loopback: lookups (numeric, by
// name, through the resolver seam, cancelled), connects (refused, failing in
// the call), transfers paced by OnDataSent, the peer's close, Close inside
// events, the property rules, exceptions escaping handlers, and destruction
// with work pending. No lookup leaves the machine: names are "localhost" or go
// through the resolver seam. Built for every system: the socket's events and
// error numbers are the same on all of them.
#include "Application.h"
#include "support/TLoopbackServer.h"
#include "NameLookup.h"
#include "NotifyWindow.h"
#include "support/SocketTestHelpers.h"
#include "TWSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Holds the answer for one host name until Release(), so that its lookup stays
// pending; other names answer at once. Shared with the lookup threads.
struct TGate {
    // Guards the three fields below, which lookup threads change while the test's thread looks at
    // them. Tests therefore read the counts through ReturnedCount and WaitEntered.
    std::mutex Lock;
    // Serves two kinds of waiter: a test waiting in WaitEntered and resolver calls held until
    // Release. Waking just one could pick the wrong kind, so both sides use notify_all.
    std::condition_variable Changed;
    // Stays true once set, so a lookup of the held name that arrives after Release passes straight
    // through.
    bool Open = false;
    int Entered = 0; // lookups of the held name that have reached the resolver
    // Counts answers for every name, held or not. It rises just before the resolver returns, so a
    // test that sees it rise cannot yet take the answer as queued for the socket.
    int Returned = 0;

    // May be called more than once on the same gate; a later call finds Open already set and
    // merely wakes the waiters again.
    void Release()
    {
        std::lock_guard<std::mutex> guard(Lock);
        Open = true;
        Changed.notify_all();
    }
    int ReturnedCount()
    {
        std::lock_guard<std::mutex> guard(Lock);
        return Returned;
    }
    // Waits (bounded) until n lookups of the held name are being resolved.
    bool WaitEntered(int n)
    {
        // The condition is tested before the first sleep, so a lookup that entered earlier is not
        // missed. After five seconds the result is false, and the test fails instead of hanging.
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, 5s, [&] { return Entered >= n; });
    }
};

TWSocket::TResolver GatedResolver(const std::shared_ptr<TGate>& gate, const std::string& slowHost)
{
    return [gate, slowHost](const std::string& host, std::string& address) {
        std::unique_lock<std::mutex> lock(gate->Lock);
        if (host == slowHost) {
            ++gate->Entered;
            gate->Changed.notify_all();
            // The wait gives up the lock while it sleeps, so other names can be answered while
            // this one is held. Its limit lets the thread go on after five seconds even if nobody
            // calls Release.
            gate->Changed.wait_for(lock, 5s, [&] { return gate->Open; });
        }
        address = host == slowHost ? "127.0.0.2" : "127.0.0.3";
        ++gate->Returned;
        return 0;
    };
}

// The resolver, the cache timeout and the exception handler belong to the whole process, not to
// one socket. TearDown puts them back even when a failed ASSERT left the test body early, so one
// test's settings do not reach the next.
class WSocket : public ::testing::Test {
protected:
    void TearDown() override
    {
        TWSocket::SetResolver(nullptr);
        TNameLookup::SetCacheTimeout(TNameLookup::DefaultCacheTimeout);
        // Tests install handlers that capture their local variables by reference. Left in place,
        // such a handler would refer to variables that no longer exist.
        Application::SetExceptionHandler(nullptr);
    }
};

// ---- Lookups -----------------------------------------------------------------

TEST_F(WSocket, NumericLookupCompletesInsideTheCall)
{
    const struct {
        const char* Name;
        const char* Result;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"192.168.0.10", "192.168.0.10"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"fe80::0001", "fe80::1"},
    };
    // Counts calls of the resolver seam, which a numeric name must not reach. It is shared and
    // atomic because a resolver call would come from a lookup thread.
    auto seamCalls = std::make_shared<std::atomic<int>>(0);
    TWSocket::SetResolver([seamCalls](const std::string&, std::string&) {
        ++*seamCalls;
        return 11001;
    });
    for (const auto& c : cases) {
        TWSocket s;
        TEvents events;
        events.Attach(s);
        std::string seen;
        // This assignment replaces the handler set by Attach, so the event has to be added to the
        // list by hand.
        s.OnDnsLookupDone = [&](TWSocket* sender, uint16_t e) {
            events.Add("dns", e);
            EXPECT_EQ(sender, &s);
            seen = sender->DnsResult();
        };
        s.DnsLookup(c.Name);
        // The loop has not run since DnsLookup, so the event can only have come from inside that
        // call.
        EXPECT_EQ(events.List, TList{"dns:0"}) << c.Name;
        EXPECT_EQ(seen, c.Result) << c.Name;
        EXPECT_EQ(s.DnsResult(), c.Result) << c.Name;
        // Leaves time for a second report of the same lookup, which the size check below would
        // catch.
        RunFor(20);
        EXPECT_EQ(events.List.size(), 1u) << c.Name;
    }
    EXPECT_EQ(*seamCalls, 0);
}

TEST_F(WSocket, EmptyHostNameRaises)
{
    TWSocket s;
    TEvents events;
    events.Attach(s);
    ExpectRaises([&] { s.DnsLookup(""); }, "DNS lookup: invalid host name.");
    RunFor(20);
    EXPECT_TRUE(events.List.empty());
}

TEST_F(WSocket, LocalhostResolvesWithoutBlockingTheCall)
{
    TWSocket s;
    TEvents events;
    events.Attach(s);
    // Leaves a result from an earlier lookup behind. The empty DnsResult checked further down then
    // shows that starting a lookup by name clears the old one at once.
    s.DnsLookup("127.0.0.5");
    events.List.clear();

    s.DnsLookup("localhost");
    EXPECT_TRUE(events.List.empty());
    EXPECT_EQ(s.DnsResult(), "");
    ASSERT_TRUE(RunUntil([&] { return !events.List.empty(); }));
    EXPECT_EQ(events.List, TList{"dns:0"});
    // Every address the system lists, in its order: whether ::1 comes too,
    // and first, is the system's choice.
    const TList& all = s.DnsResults();
    // Has to stop the test on failure, because front() on an empty list is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(s.DnsResult(), all.front());
    EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
}

TEST_F(WSocket, NameLookupReportsTheResolversAnswer)
{
    const struct {
        int Error;
        const char* Address;
        const char* Event;
        const char* Result;
    } cases[] = {
        {11001, "", "dns:11001", ""},
        {11002, "", "dns:11002", ""},
        {0, "::1", "dns:0", "::1"},
        {0, "", "dns:11004", ""}, // success without an address
    };
    for (const auto& c : cases) {
        auto asked = std::make_shared<std::string>();
        // The captures are a shared pointer and a copy of the row, since the function runs on a
        // lookup thread and must not depend on the loop's variables. The name it stores is read
        // only after the event has arrived, when the resolver call that wrote it is over.
        TWSocket::SetResolver([asked, c](const std::string& host, std::string& address) {
            *asked = host;
            address = c.Address;
            return c.Error;
        });
        TWSocket s;
        TEvents events;
        events.Attach(s);
        s.DnsLookup("no-such-host.invalid");
        ASSERT_TRUE(RunUntil([&] { return !events.List.empty(); }));
        RunFor(20);
        EXPECT_EQ(events.List, TList{c.Event});
        EXPECT_EQ(s.DnsResult(), c.Result);
        EXPECT_EQ(*asked, "no-such-host.invalid");
    }
}

// Every case starts one lookup, replaces it with a second and expects a single event carrying the
// second one's result. The cases differ in how far the first has come, held in the resolver or
// answered but undelivered, and in whether the second is numeric, a quick name or the held name.
TEST_F(WSocket, NewLookupCancelsThePendingOneWithoutAnEvent)
{
    enum TCase { SlowThenName, SlowThenNumeric, AnsweredThenNumeric, AnsweredThenSlow };
    for (const TCase c : {SlowThenName, SlowThenNumeric, AnsweredThenNumeric, AnsweredThenSlow}) {
        auto gate = std::make_shared<TGate>();
        TWSocket::SetResolver(GatedResolver(gate, "slow.test"));
        TWSocket s;
        TEvents events;
        events.Attach(s);

        if (c == AnsweredThenNumeric || c == AnsweredThenSlow) {
            // The first answer is already queued, not yet delivered, when the
            // second lookup starts.
            s.DnsLookup("quick.test");
            // Waits by sleeping and not with RunUntil, because running the loop would deliver the
            // very answer that has to stay queued.
            for (int i = 0; i < 500 && gate->ReturnedCount() == 0; ++i)
                std::this_thread::sleep_for(10ms);
            // The count rises while the resolver is still inside its function, so the lookup
            // thread gets a little longer to queue the answer.
            std::this_thread::sleep_for(50ms);
        } else {
            // Cancelled while being resolved (one still queued is never resolved).
            s.DnsLookup("slow.test");
            ASSERT_TRUE(gate->WaitEntered(1));
        }
        const char* second = c == SlowThenName ? "fast.test" : c == AnsweredThenSlow ? "slow.test" : "127.0.0.9";
        const char* result = c == SlowThenName ? "127.0.0.3" : c == AnsweredThenSlow ? "127.0.0.2" : "127.0.0.9";
        s.DnsLookup(second);
        if (c == AnsweredThenSlow)
            gate->Release(); // the stale answer is still first in the queue
        ASSERT_TRUE(RunUntil([&] { return !events.List.empty(); }));
        // Where the first lookup was the slow one, it is still held at this point. Opening the
        // gate only after the second has reported makes the stale answer arrive last, when it
        // could overwrite the result.
        gate->Release();
        // A numeric second lookup does not enter the resolver, so only the first is counted. With
        // two names both calls return, the cancelled one included.
        const int lookups = c == SlowThenName || c == AnsweredThenSlow ? 2 : 1;
        ASSERT_TRUE(RunUntil([&] { return gate->ReturnedCount() == lookups; }));
        RunFor(50); // time for a stale answer to arrive, if it were not dropped

        EXPECT_EQ(events.List, TList{"dns:0"}) << c;
        EXPECT_EQ(s.DnsResult(), result) << c;
    }
}

// The answer of a lookup comes through the lookup's own notify window; the
// handler may destroy the socket, and that window with it, or start the next
// lookup, whose answer then comes as an event of its own.
TEST_F(WSocket, TheLookupsEventMayDestroyTheSocketOrStartAnotherLookup)
{
    // Each name has its own address, so the second block below can tell the two answers apart and
    // check their order.
    TWSocket::SetResolver([](const std::string& host, std::string& address) {
        address = host == "a.test" ? "127.0.0.4" : "127.0.0.5";
        return 0;
    });
    {
        auto s = std::make_unique<TWSocket>();
        int calls = 0;
        s->OnDnsLookupDone = [&](TWSocket*, uint16_t) {
            // Counted before the reset, because destroying the socket can destroy this handler and
            // its captures while it is still running.
            ++calls;
            s.reset();
        };
        s->DnsLookup("a.test");
        ASSERT_TRUE(RunUntil([&] { return !s; }));
        RunFor(50);
        EXPECT_EQ(calls, 1);
    }
    {
        TWSocket s;
        TList answers;
        s.OnDnsLookupDone = [&](TWSocket* sender, uint16_t e) {
            answers.push_back(sender->DnsResult() + ":" + std::to_string(e));
            // Only the first answer starts another lookup; without this condition every answer
            // would start the next and the chain would not end.
            if (answers.size() == 1)
                sender->DnsLookup("b.test");
        };
        s.DnsLookup("a.test");
        ASSERT_TRUE(RunUntil([&] { return answers.size() == 2; }));
        RunFor(50);
        EXPECT_EQ(answers, (TList{"127.0.0.4:0", "127.0.0.5:0"}));
    }
}

TEST_F(WSocket, NameThatResolvesToEitherFamilyConnects)
{
    const struct {
        const char* Name;
        const char* ServerAddress;
    } cases[] = {
        {"localhost", "127.0.0.1"},
        {"v6.test", "::1"},
    };
    for (const auto& c : cases) {
        // Without an IPv6 loopback address the server could not listen, so the row is passed over
        // and not counted as a failure.
        if (c.ServerAddress == std::string("::1") && !HaveIpv6Loopback())
            continue;
        TLoopbackServer server(c.ServerAddress, [](TPeerSocket fd) { ReadToEnd(fd); });
        ASSERT_TRUE(server.Listening());
        if (c.Name == std::string("localhost")) {
            TWSocket::SetResolver(nullptr); // the system's, which finds it without a name server
        } else {
            TWSocket::SetResolver([](const std::string& host, std::string& address) {
                if (host != "v6.test")
                    return 11001;
                address = "::1";
                return 0;
            });
        }
        TWSocket s;
        TEvents events;
        events.Attach(s);
        s.OnDnsLookupDone = [&](TWSocket* sender, uint16_t e) {
            events.Add("dns", e);
            sender->SetPort(server.Port());
            sender->ConnectToAny(sender->DnsResults());
        };
        s.DnsLookup(c.Name);
        ASSERT_TRUE(RunUntil([&] { return events.Count("connected") > 0; })) << c.Name;
        EXPECT_EQ(events.List, (TList{"dns:0", "connected:0"})) << c.Name;
        EXPECT_EQ(s.Addr(), c.ServerAddress);
        s.Close();
    }
}

TEST_F(WSocket, DestroyingTheSocketWithALookupPendingRaisesNothing)
{
    auto gate = std::make_shared<TGate>();
    TWSocket::SetResolver(GatedResolver(gate, "slow.test"));
    int events = 0;
    auto s = std::make_unique<TWSocket>();
    s->OnDnsLookupDone = [&](TWSocket*, uint16_t) { ++events; };
    s->DnsLookup("slow.test");
    ASSERT_TRUE(gate->WaitEntered(1)); // being resolved, not queued
    // The socket goes while its lookup is inside the resolver, and only then is the gate opened.
    // The answer is thus produced for a socket that no longer exists.
    s.reset();
    gate->Release();
    // Makes sure the resolver call has really finished; otherwise a count of zero events might
    // only mean that the answer was still to come.
    ASSERT_TRUE(RunUntil([&] { return gate->ReturnedCount() == 1; }));
    RunFor(50);
    EXPECT_EQ(events, 0);
}

// A resolver seam for the lookup pool: names starting with "hold" wait until
// Release(), every call is recorded with the number of callers inside at once,
// and each name answers with an address of its own (its number in "hold12.test"
// or "q3.test" as the last byte).
struct TPoolProbe {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = false;
    // Includes calls held at the wait, since they leave the count only after waking.
    int Inside = 0;
    // The highest value Inside has had. Keeping it catches an excess that was too brief to be seen
    // when the test looks.
    int Peak = 0;
    // Names in the order they reached the resolver. A lookup dropped while queued leaves no entry,
    // which is how the cancellation test recognises it.
    TList Asked;

    void Release()
    {
        std::lock_guard<std::mutex> guard(Lock);
        Open = true;
        Changed.notify_all();
    }
    // Returns as soon as n calls are inside and does not notice if more follow, so tests check
    // PeakInside afterwards for the upper bound.
    bool WaitInside(int n)
    {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, 5s, [&] { return Inside >= n; });
    }
    int PeakInside()
    {
        std::lock_guard<std::mutex> guard(Lock);
        return Peak;
    }
    TList AskedNames()
    {
        std::lock_guard<std::mutex> guard(Lock);
        return Asked;
    }
    // For hold12.test the first digit is at index 4, and stoi reads 12 from "12.test" and stops at
    // the dot, giving 127.0.0.12. A name without digits gives 127.0.0.1. The number has to stay
    // within 255 for the result to be an address.
    static std::string AddressOf(const std::string& host)
    {
        const size_t digits = host.find_first_of("0123456789");
        return "127.0.0." + (digits == std::string::npos ? std::string("1") : std::to_string(std::stoi(host.substr(digits))));
    }
    static TWSocket::TResolver Resolver(const std::shared_ptr<TPoolProbe>& probe)
    {
        return [probe](const std::string& host, std::string& address) {
            std::unique_lock<std::mutex> lock(probe->Lock);
            probe->Asked.push_back(host);
            ++probe->Inside;
            probe->Peak = std::max(probe->Peak, probe->Inside);
            probe->Changed.notify_all();
            // Only these names sleep, and sleeping frees the lock for other callers. That is what
            // lets several be inside together and makes Inside and Peak measure the number of
            // threads at work.
            if (host.rfind("hold", 0) == 0)
                probe->Changed.wait_for(lock, 5s, [&] { return probe->Open; });
            --probe->Inside;
            address = AddressOf(host);
            return 0;
        };
    }
};

// However many lookups are in flight, at most MaxThreads threads resolve at
// once; the rest wait their turn and every one is answered, to its own socket.
TEST_F(WSocket, LookupsShareABoundedPoolOfThreads)
{
    auto probe = std::make_shared<TPoolProbe>();
    TWSocket::SetResolver(TPoolProbe::Resolver(probe));
    constexpr int Lookups = 60;
    // With more than two lookups for each thread, many are still queued when the first batch is
    // held, and threads have to come back for more after Release.
    static_assert(Lookups > 2 * TNameLookup::MaxThreads);
    std::vector<std::unique_ptr<TWSocket>> sockets;
    std::vector<TList> answers(Lookups);
    for (int i = 0; i < Lookups; ++i) {
        sockets.push_back(std::make_unique<TWSocket>());
        // The index is captured by value, because the loop variable is long gone when the handler
        // runs. An answer given to the wrong socket would land in the wrong list.
        sockets.back()->OnDnsLookupDone = [&answers, i](TWSocket* sender, uint16_t e) {
            answers[i].push_back(sender->DnsResult() + ":" + std::to_string(e));
        };
        sockets.back()->DnsLookup("hold" + std::to_string(i) + ".test");
    }
    ASSERT_TRUE(probe->WaitInside(TNameLookup::MaxThreads));
    RunFor(200); // time for more threads to come in, were the pool not bounded
    EXPECT_EQ(probe->PeakInside(), TNameLookup::MaxThreads);
    // The names asked so far equal the number of threads, so the remaining lookups have not been
    // passed to the resolver while they wait.
    EXPECT_EQ(probe->AskedNames().size(), static_cast<size_t>(TNameLookup::MaxThreads));

    probe->Release();
    ASSERT_TRUE(RunUntil([&] {
        return std::all_of(answers.begin(), answers.end(), [](const TList& a) { return !a.empty(); });
    }));
    // Every list has at least one entry by now; the extra time would bring out a second answer for
    // the same lookup.
    RunFor(50);
    for (int i = 0; i < Lookups; ++i)
        EXPECT_EQ(answers[i], TList{"127.0.0." + std::to_string(i) + ":0"}) << i;
    // Checked again because the queue has since been worked off, a phase in which extra threads
    // could also have come in.
    EXPECT_EQ(probe->PeakInside(), TNameLookup::MaxThreads);
    EXPECT_EQ(probe->AskedNames().size(), static_cast<size_t>(Lookups));
}

// While every thread is busy, lookups wait in the queue. One that is replaced
// by another lookup, or whose socket is destroyed, is dropped there: its name
// never reaches the resolver and nothing is reported for it.
TEST_F(WSocket, QueuedLookupThatIsCancelledIsNeverResolved)
{
    auto probe = std::make_shared<TPoolProbe>();
    TWSocket::SetResolver(TPoolProbe::Resolver(probe));
    std::vector<std::unique_ptr<TWSocket>> holders;
    // One held name for each thread fills the pool, so the lookups started below have to stay in
    // the queue until Release.
    for (int i = 0; i < TNameLookup::MaxThreads; ++i) {
        holders.push_back(std::make_unique<TWSocket>());
        holders.back()->DnsLookup("hold" + std::to_string(i) + ".test");
    }
    ASSERT_TRUE(probe->WaitInside(TNameLookup::MaxThreads));

    TWSocket replaced, byNumber;
    auto destroyed = std::make_unique<TWSocket>();
    TList replacedEvents, byNumberEvents;
    int destroyedEvents = 0;
    replaced.OnDnsLookupDone = [&](TWSocket* sender, uint16_t e) {
        replacedEvents.push_back(sender->DnsResult() + ":" + std::to_string(e));
    };
    byNumber.OnDnsLookupDone = [&](TWSocket* sender, uint16_t e) {
        byNumberEvents.push_back(sender->DnsResult() + ":" + std::to_string(e));
    };
    destroyed->OnDnsLookupDone = [&](TWSocket*, uint16_t) { ++destroyedEvents; };
    replaced.DnsLookup("q1.test");
    byNumber.DnsLookup("q2.test");
    destroyed->DnsLookup("q3.test");
    replaced.DnsLookup("q4.test");
    byNumber.DnsLookup("127.0.0.9"); // answered inside the call
    EXPECT_EQ(byNumberEvents, TList{"127.0.0.9:0"});
    // Has to come before Release, while q3.test is still waiting; afterwards a thread might
    // already have taken it.
    destroyed.reset();

    probe->Release();
    ASSERT_TRUE(RunUntil([&] { return !replacedEvents.empty(); }));
    RunFor(100); // time for a dropped lookup to be resolved or reported, were it not dropped
    EXPECT_EQ(replacedEvents, TList{"127.0.0.4:0"});
    EXPECT_EQ(byNumberEvents, TList{"127.0.0.9:0"});
    EXPECT_EQ(destroyedEvents, 0);
    const TList asked = probe->AskedNames();
    for (const char* dropped : {"q1.test", "q2.test", "q3.test"})
        EXPECT_EQ(std::count(asked.begin(), asked.end(), dropped), 0) << dropped;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "q4.test"), 1);
}

// An answer is remembered for CacheTimeout seconds (60 unless set): the same
// name, in any letter case, is answered from memory, still from the loop and
// never inside the call. Failures are not remembered; 0 turns the memory off,
// and a new resolver forgets what the old one said.
TEST_F(WSocket, LookupAnswersAreRememberedForTheCacheTimeout)
{
    EXPECT_EQ(TNameLookup::CacheTimeout(), TNameLookup::DefaultCacheTimeout);
    EXPECT_EQ(TNameLookup::DefaultCacheTimeout, 60);
    // Each call answers with an address of its own, so a remembered answer
    // shows as an earlier call's address.
    struct TCounting {
        std::mutex Lock;
        int Calls = 0;
    };
    const auto counting = [](const std::shared_ptr<TCounting>& c) {
        return [c](const std::string& host, std::string& address) {
            std::lock_guard<std::mutex> guard(c->Lock);
            ++c->Calls;
            if (host.rfind("bad", 0) == 0)
                return 11001;
            address = "127.0.1." + std::to_string(c->Calls);
            return 0;
        };
    };
    const auto lookUp = [](const std::string& name) {
        TWSocket s;
        TEvents events;
        events.Attach(s);
        s.DnsLookup(name);
        EXPECT_TRUE(events.List.empty()) << name << ": answered inside the call";
        EXPECT_TRUE(RunUntil([&] { return !events.List.empty(); })) << name;
        return s.DnsResult() + "|" + events.List.front();
    };

    auto first = std::make_shared<TCounting>();
    TWSocket::SetResolver(counting(first));
    EXPECT_EQ(lookUp("a.test"), "127.0.1.1|dns:0");
    EXPECT_EQ(lookUp("a.test"), "127.0.1.1|dns:0");
    EXPECT_EQ(lookUp("A.Test"), "127.0.1.1|dns:0");
    EXPECT_EQ(lookUp("bad.test"), "|dns:11001");
    EXPECT_EQ(lookUp("bad.test"), "|dns:11001");
    // Three calls for five lookups: one for a.test, whose two repeats came from memory, and one
    // for each bad.test.
    EXPECT_EQ(first->Calls, 3);

    auto second = std::make_shared<TCounting>();
    TWSocket::SetResolver(counting(second));
    EXPECT_EQ(lookUp("a.test"), "127.0.1.1|dns:0");
    EXPECT_EQ(second->Calls, 1);

    TNameLookup::SetCacheTimeout(0);
    EXPECT_EQ(TNameLookup::CacheTimeout(), 0);
    EXPECT_EQ(lookUp("a.test"), "127.0.1.2|dns:0");
    EXPECT_EQ(lookUp("a.test"), "127.0.1.3|dns:0");

    TNameLookup::SetCacheTimeout(1);
    // Call 4 and not a remembered address, so the answers given while the timeout was 0 were not
    // stored either.
    EXPECT_EQ(lookUp("a.test"), "127.0.1.4|dns:0");
    EXPECT_EQ(lookUp("a.test"), "127.0.1.4|dns:0");
    // Longer than the timeout of one second, so the next lookup has to ask again and gets call 5.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(lookUp("a.test"), "127.0.1.5|dns:0");
    EXPECT_EQ(second->Calls, 5);
}

// ---- Connect and the settings ---------------------------------------------------

TEST_F(WSocket, RefusedConnectIsReportedThenTheSocketClosesItself)
{
    TWSocket s;
    TEvents events;
    events.Attach(s);
    Open(s, "127.0.0.1", UnusedPort());
    // Even a connect that is refused at once has to be reported from the loop and not from inside
    // Connect.
    EXPECT_TRUE(events.List.empty());
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
    RunFor(50);
    EXPECT_EQ(events.List, (TList{"connected:10061", "closed:0"}));
    // The error of the connect is still readable after the socket has closed itself, although Addr
    // and Port are cleared.
    EXPECT_EQ(s.LastError(), 10061);
    EXPECT_EQ(s.Addr(), "");
    EXPECT_EQ(s.Port(), "");
    s.Close(); // nothing open any more
    EXPECT_EQ(events.List.size(), 2u);
}

TEST_F(WSocket, ConnectRaisesFailuresFoundInTheCall)
{
    const struct {
        const char* Addr;
        const char* Port;
        const char* Proto;
        const char* Message;
        // The number the exception carries and LastError takes; 0 for a
        // refusal before the system was asked (LastError is then left alone).
        int Error;
    } cases[] = {
        {"", "80", "tcp", "Connect: no Addr given", 0},
        {"127.0.0.1", "", "tcp", "Connect: no Port given", 0},
        {"127.0.0.1", "80", "udp", "Connect: protocol 'udp' not supported", 0},
        {"127.0.0.1", "no-such-service", "tcp", "Connect: can't resolve port 'no-such-service'", 0},
        {"127.0.0.1", "65536", "tcp", "Connect: can't resolve port '65536'", 0},
        {"unknown.test", "80", "tcp", "Connect: can't resolve 'unknown.test': Host not found (Error #11001)", 11001},
    };
    // Reached only by the last row. The others use a numeric address or none, so their errors
    // arise without a name lookup.
    TWSocket::SetResolver([](const std::string&, std::string&) { return 11001; });
    for (const auto& c : cases) {
        TWSocket s;
        TEvents events;
        events.Attach(s);
        s.SetAddr(c.Addr);
        s.SetPort(c.Port);
        s.SetProto(c.Proto);
        try {
            s.Connect();
            ADD_FAILURE() << "no exception, expected: " << c.Message;
        } catch (const ESocketException& e) {
            EXPECT_EQ(e.Message, c.Message);
            EXPECT_EQ(e.ErrorCode, c.Error) << c.Message;
        }
        // Each row has a new socket, so for a refusal before the system was asked the expected 0
        // is simply LastError's starting value.
        EXPECT_EQ(s.LastError(), c.Error) << c.Message;
        RunFor(10);
        // A failure is reported one way only: once Connect has raised it, no event may follow for
        // the same attempt.
        EXPECT_TRUE(events.List.empty()) << c.Message;
    }
}

TEST_F(WSocket, SettingsChangeOnlyWhileClosedAndAreForgottenAtClose)
{
    TLoopbackServer server("127.0.0.1", [](TPeerSocket fd) { ReadToEnd(fd); });
    ASSERT_TRUE(server.Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    EXPECT_EQ(s.Addr(), "");
    EXPECT_EQ(s.Port(), "");
    EXPECT_EQ(s.Proto(), "tcp");

    // Blanks around the address are removed when it is set. Proto is treated differently: "TCP" is
    // accepted in any case but reads back as written.
    s.SetAddr("  127.0.0.1\t");
    EXPECT_EQ(s.Addr(), "127.0.0.1");
    s.SetPort(server.Port());
    s.SetProto("TCP");
    s.Connect();

    const struct {
        const char* Message;
        std::function<void()> Change;
    } setters[] = {
        {"Cannot change Addr if not closed", [&] { s.SetAddr("127.0.0.2"); }},
        {"Cannot change Port if not closed", [&] { s.SetPort("81"); }},
        {"Cannot change Proto if not closed", [&] { s.SetProto("tcp"); }},
        {"Connect: socket already in use", [&] { s.Connect(); }},
    };
    // The loop has not run since Connect, so no event has been delivered and the socket still
    // counts as connecting.
    for (const auto& setter : setters) // still connecting
        ExpectRaises(setter.Change, setter.Message);
    ASSERT_TRUE(RunUntil([&] { return events.Count("connected") > 0; }));
    for (const auto& setter : setters) // connected
        ExpectRaises(setter.Change, setter.Message);
    // The refused calls above must not have changed anything, so the values from before the
    // connect are still there.
    EXPECT_EQ(s.Addr(), "127.0.0.1");
    EXPECT_EQ(s.Proto(), "TCP");

    s.Close();
    EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"}));
    EXPECT_EQ(s.Addr(), "");
    EXPECT_EQ(s.Port(), "");
    EXPECT_EQ(s.Proto(), "tcp");
    s.SetAddr("127.0.0.2");
    EXPECT_EQ(s.Addr(), "127.0.0.2");
    // Addr was set again after the close but Port was not, so the message about the port proves
    // that the old port was forgotten.
    ExpectRaises([&] { s.Connect(); }, "Connect: no Port given");
}

TEST_F(WSocket, SendAndReceiveNeedAConnection)
{
    TLoopbackServer server("127.0.0.1", [](TPeerSocket fd) { ReadToEnd(fd); });
    ASSERT_TRUE(server.Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    char buffer[4];
    // Receive reports a missing connection by returning -1 and setting LastError, whereas Send
    // raises an exception for the same state.
    EXPECT_EQ(s.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(s.LastError(), 10057);
    ExpectRaises([&] { s.Send("x", 1); }, "Send: socket is not connected");

    Open(s, "127.0.0.1", server.Port());
    ExpectRaises([&] { s.Send("x", 1); }, "Send: socket is not connected"); // still connecting
    ASSERT_TRUE(RunUntil([&] { return events.Count("connected") > 0; }));
    // The server only reads, so nothing can be waiting. The result is again -1, and only LastError
    // tells an idle connection, 10035, from a missing one, 10057.
    EXPECT_EQ(s.Receive(buffer, sizeof buffer), -1); // nothing waits
    EXPECT_EQ(s.LastError(), 10035);
    s.Close();
}

TEST_F(WSocket, PumpMessagesDispatchesWhatWaits)
{
    bool ran = false;
    TNotifyWindow window([&](unsigned) { ran = true; });
    // The message is only queued here; the window's function runs when PumpMessages dispatches it.
    // Both belong to this thread, although the window has nothing to do with the socket.
    window.Post(1025);
    TWSocket s;
    s.SetMultiThreaded(true);
    EXPECT_TRUE(s.MultiThreaded());
    s.PumpMessages();
    EXPECT_TRUE(ran);
}

// ---- Data ----------------------------------------------------------------------

class WSocketTransfer : public WSocket, public ::testing::WithParamInterface<const char*> {};

TEST_P(WSocketTransfer, MegabytesEchoByteExactWithOnDataSentPacing)
{
    if (GetParam() == std::string("::1") && !HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    // 4 MiB in blocks of 64 KiB makes 64 sends, and so 64 OnDataSent events are expected below.
    const size_t total = 4u << 20;
    const size_t block = 64u << 10;
    const std::string data = Pattern(total);
    TLoopbackServer server(GetParam(), [total](TPeerSocket fd) {
        std::string buffer(65536, '\0');
        size_t echoed = 0;
        // Ends once everything has been echoed. The connection then closes from the server's side,
        // which brings the closed event that the client waits for without calling Close.
        while (echoed < total) {
            const int n = ReceiveSome(fd, buffer.data(), buffer.size());
            if (n <= 0 || !WriteAll(fd, buffer.substr(0, static_cast<size_t>(n))))
                return;
            echoed += static_cast<size_t>(n);
        }
    });
    ASSERT_TRUE(server.Listening());

    TWSocket s;
    TEvents events;
    events.Attach(s);
    size_t sent = 0;
    bool inSend = false;
    int sentInsideSend = 0;
    int dataAfterClose = 0;
    std::string received;
    // Sends one block, and is called first from the connect and then from each OnDataSent. No
    // second Send starts before the first is reported done. When all is sent it returns without
    // sending, which ends the chain.
    auto sendNext = [&](TWSocket* sender) {
        if (sent == total)
            return;
        const size_t n = std::min(block, total - sent);
        // The flag lets OnDataSent see whether it was called from inside Send. That must not
        // happen: sent is advanced only after Send returns, so a nested call would send the same
        // block again.
        inSend = true;
        sender->Send(data.data() + sent, static_cast<int>(n));
        inSend = false;
        sent += n;
    };
    s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
        events.Add("connected", e);
        sendNext(sender);
    };
    s.OnDataSent = [&](TWSocket* sender, uint16_t e) {
        sentInsideSend += inSend;
        events.Add("sent", e);
        sendNext(sender);
    };
    s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
        dataAfterClose += events.Count("closed");
        char buffer[8192];
        const int n = sender->Receive(buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
    };
    Open(s, GetParam(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }, 10000));
    RunFor(20);

    EXPECT_EQ(sentInsideSend, 0);
    EXPECT_EQ(events.Count("sent"), static_cast<int>(total / block));
    // The count above takes in every sent event and this one only those without an error. Both
    // being 64 means that none failed.
    EXPECT_EQ(std::count(events.List.begin(), events.List.end(), "sent:0"), static_cast<long>(total / block));
    EXPECT_EQ(received.size(), total);
    // Compared as a plain condition so that a failure prints the position of the first wrong byte
    // and not megabytes of data.
    EXPECT_TRUE(received == data) << "first difference at "
                                  << std::mismatch(received.begin(), received.end(), data.begin(), data.end()).first
            - received.begin();
    EXPECT_EQ(events.Count("closed"), 1);
    EXPECT_EQ(events.List.back(), "closed:0");
    EXPECT_EQ(dataAfterClose, 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, WSocketTransfer, ::testing::Values("127.0.0.1", "::1"));

TEST_F(WSocket, PeerCloseComesOnceAfterAllWaitingDataWasOffered)
{
    const std::string data = Pattern(100000);
    // The data is captured by reference and used on the server's side, so it has to be declared
    // before the server and outlive it.
    TLoopbackServer server("127.0.0.1", [&data](TPeerSocket fd) { WriteAll(fd, data); });
    ASSERT_TRUE(server.Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    std::string received;
    int calls = 0;
    int nonZeroErrors = 0;
    int dataAfterClose = 0;
    auto readSome = [&](TWSocket* sender, uint16_t e) {
        ++calls;
        nonZeroErrors += e != 0;
        dataAfterClose += events.Count("closed");
        char buffer[1000]; // less than waits: the event has to come back for the rest
        const int n = sender->Receive(buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
    };
    // The first handler replaces itself from inside the event and goes on using
    // what it captured, which must still be alive.
    std::string firstHandlerTag;
    const std::string tag = "first handler";
    // The functions readSome and tag are copied into this handler, so they live exactly as long as
    // it does. Using them after the assignment in its first line checks that the running handler
    // is kept alive until it returns.
    s.OnDataAvailable = [&, readSome, tag](TWSocket* sender, uint16_t e) {
        sender->OnDataAvailable = readSome;
        readSome(sender, e);
        firstHandlerTag = tag;
    };
    Open(s, "127.0.0.1", server.Port());
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
    RunFor(50);

    EXPECT_EQ(firstHandlerTag, "first handler");
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
    // 100000 bytes at no more than 1000 a call need at least 100 calls; short reads can only add
    // to that.
    EXPECT_GE(calls, 100);
    EXPECT_EQ(nonZeroErrors, 0);
    EXPECT_EQ(dataAfterClose, 0);
    EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"}));
}

TEST_F(WSocket, HandlerThatLeavesDataUnreadIsCalledAgainOnlyWhenThePeerCloses)
{
    for (const bool raises : {true, false}) {
        std::promise<void> mayClose;
        // Keeps the server's side of the connection open until the test allows the close, so that
        // the calls before and after it can be counted apart. The server's wait is bounded in case
        // the signal does not come.
        std::shared_future<void> closeSignal = mayClose.get_future().share();
        TLoopbackServer server("127.0.0.1", [closeSignal](TPeerSocket fd) {
            WriteAll(fd, "0123456789");
            closeSignal.wait_for(5s);
        });
        ASSERT_TRUE(server.Listening());
        int reported = 0;
        Application::SetExceptionHandler([&](std::exception_ptr) { ++reported; });
        TWSocket s;
        TEvents events;
        events.Attach(s);
        int calls = 0;
        s.OnDataAvailable = [&](TWSocket*, uint16_t) {
            ++calls;
            if (raises)
                throw std::runtime_error("HTTP line too long");
        };
        Open(s, "127.0.0.1", server.Port());
        const bool called = RunUntil([&] { return calls > 0; });
        RunFor(100);
        EXPECT_EQ(calls, 1) << "no new call while the data stays unread";
        // Given before the assertions that can leave the test, so that a failure does not keep the
        // server waiting for its full five seconds.
        mayClose.set_value();
        ASSERT_TRUE(called);
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
        RunFor(20);
        EXPECT_EQ(calls, 2) << "one more call for the data left at the close";
        EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"}));
        EXPECT_EQ(reported, 0) << "exceptions from OnDataAvailable are absorbed";
    }
}

TEST_F(WSocket, ExceptionAfterAReadEndsTheRunButTheRestStillArrives)
{
    TLoopbackServer server("127.0.0.1", [](TPeerSocket fd) { WriteAll(fd, "abcdef"); });
    ASSERT_TRUE(server.Listening());
    int reported = 0;
    Application::SetExceptionHandler([&](std::exception_ptr) { ++reported; });
    TWSocket s;
    TEvents events;
    events.Attach(s);
    std::string received;
    // Reads a single byte and then throws, so six bytes need six events. Unlike data left wholly
    // unread, a partial read followed by an exception must bring the event back for the rest.
    s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
        char c;
        if (sender->Receive(&c, 1) == 1)
            received += c;
        throw std::runtime_error("bad status line");
    };
    Open(s, "127.0.0.1", server.Port());
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
    EXPECT_EQ(received, "abcdef");
    EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"}));
    EXPECT_EQ(reported, 0);
}

TEST_F(WSocket, BrokenConnectionIsClosedWithItsErrorWord)
{
    TLoopbackServer server("127.0.0.1", [](TPeerSocket fd) {
        char c;
        ReceiveSome(fd, &c, 1); // the client's first byte, then a reset
        ResetOnClose(fd);
    });
    ASSERT_TRUE(server.Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    const std::string block = Pattern(65536);
    // Called on connect and again from every OnDataSent, so data is under way without a pause and
    // the reset strikes in the middle of a transfer.
    auto sendBlock = [&](TWSocket* sender) { sender->Send(block.data(), static_cast<int>(block.size())); };
    s.OnSessionConnected = [&](TWSocket* sender, uint16_t e) {
        events.Add("connected", e);
        sendBlock(sender);
    };
    // Takes the place of the handler that records events, which keeps the varying number of sends
    // out of the list compared at the end.
    s.OnDataSent = [&](TWSocket* sender, uint16_t) { sendBlock(sender); };
    s.OnDataAvailable = [](TWSocket* sender, uint16_t) {
        char buffer[256];
        sender->Receive(buffer, sizeof buffer);
    };
    Open(s, "127.0.0.1", server.Port());
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
    RunFor(50);
    EXPECT_EQ(events.List, (TList{"connected:0", "closed:10054"}));
}

// ---- Close and destruction inside and outside events ------------------------------

TEST_F(WSocket, CloseInsideAnEventReportsTheCloseWithinTheCall)
{
    enum TWhere { InConnected, InDataAvailable, InDataSent };
    for (const TWhere where : {InConnected, InDataAvailable, InDataSent}) {
        // The greeting makes OnDataAvailable happen without a request. Reading to the end
        // afterwards keeps the server from closing first, so the close being tested is the
        // client's own.
        TLoopbackServer server("127.0.0.1", [](TPeerSocket fd) {
            WriteAll(fd, "hello");
            ReadToEnd(fd);
        });
        ASSERT_TRUE(server.Listening());
        TWSocket s;
        int closed = 0;
        int closedInside = 0;
        int eventsAfterClose = 0;
        bool inClose = false;
        // The flag is up only during Close, so closedInside counts a closed event just when it
        // arrives before Close returns.
        auto closeNow = [&](TWSocket* sender) {
            inClose = true;
            sender->Close();
            inClose = false;
        };
        s.OnSessionClosed = [&](TWSocket*, uint16_t e) {
            ++closed;
            closedInside += inClose;
            EXPECT_EQ(e, 0);
        };
        s.OnSessionConnected = [&](TWSocket* sender, uint16_t) {
            // Adds nothing until the socket has closed and 1 for each event after that. The other
            // handlers do the same, so a total of 0 means that the close was the last event.
            eventsAfterClose += closed;
            if (where == InConnected)
                closeNow(sender);
            else if (where == InDataSent)
                sender->Send("x", 1);
        };
        s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
            eventsAfterClose += closed;
            if (where == InDataAvailable)
                closeNow(sender);
        };
        s.OnDataSent = [&](TWSocket* sender, uint16_t) {
            eventsAfterClose += closed;
            // OnDataSent needs a send to report, which is why the connect handler sends one byte
            // in this case.
            if (where == InDataSent)
                closeNow(sender);
        };
        Open(s, "127.0.0.1", server.Port());
        ASSERT_TRUE(RunUntil([&] { return closed > 0; })) << where;
        RunFor(100);
        EXPECT_EQ(closed, 1) << where;
        EXPECT_EQ(closedInside, 1) << where;
        EXPECT_EQ(eventsAfterClose, 0) << where;
    }
}

TEST_F(WSocket, CloseWhileConnectingDropsTheConnectOutcome)
{
    TLoopbackServer server("127.0.0.1", [](TPeerSocket fd) { ReadToEnd(fd); });
    ASSERT_TRUE(server.Listening());
    TWSocket s;
    TEvents events;
    events.Attach(s);
    s.Close(); // nothing open: nothing happens
    EXPECT_TRUE(events.List.empty());
    Open(s, "127.0.0.1", server.Port());
    s.Close();
    // The loop has not run since Open, so the close was reported from inside Close. The same check
    // after running the loop shows that the outcome of the connect does not follow late.
    EXPECT_EQ(events.List, TList{"closed:0"});
    RunFor(100);
    EXPECT_EQ(events.List, TList{"closed:0"});
}

TEST_F(WSocket, ExceptionFromAQueuedEventGoesToOnBgExceptionAndAbortsTheConnection)
{
    for (const bool withBgHandler : {true, false}) {
        TLoopbackServer server("127.0.0.1", [](TPeerSocket fd) { ReadToEnd(fd); });
        ASSERT_TRUE(server.Listening());
        TList reported;
        // Installed in both rounds, so that with OnBgException set the list would also show an
        // exception that was reported twice.
        Application::SetExceptionHandler(
            [&](std::exception_ptr e) { reported.push_back("application: " + Application::ExceptionMessage(e)); });
        TWSocket s;
        TEvents events;
        events.Attach(s);
        if (withBgHandler)
            s.OnBgException = [&](TWSocket* sender, std::exception_ptr e) {
                EXPECT_EQ(sender, &s);
                reported.push_back("socket: " + Application::ExceptionMessage(e));
            };
        s.OnSessionConnected = [&](TWSocket*, uint16_t e) {
            events.Add("connected", e);
            // Thrown after the event has been recorded. The test itself does not call Close, so
            // the closed event it waits for is the result of this exception.
            throw std::runtime_error("boom");
        };
        Open(s, "127.0.0.1", server.Port());
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
        RunFor(50);
        EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"}));
        EXPECT_EQ(reported, TList{withBgHandler ? "socket: boom" : "application: boom"});
    }
}

TEST_F(WSocket, DestroyingTheSocketWithAConnectionOpenRaisesNothing)
{
    enum TWhen { AfterConnect, InConnected, InDataAvailable };
    for (const TWhen when : {AfterConnect, InConnected, InDataAvailable}) {
        TLoopbackServer server("127.0.0.1", [](TPeerSocket fd) {
            // A megabyte is far more than one event delivers, so data is still waiting or arriving
            // when the socket is destroyed.
            WriteAll(fd, Pattern(1 << 20));
            ReadToEnd(fd);
        });
        ASSERT_TRUE(server.Listening());
        auto s = std::make_unique<TWSocket>();
        bool destroyed = false;
        int eventsAfter = 0;
        // Belongs to the test function and not to the socket, so it can still set destroyed after
        // the reset, even when the handler that called it has gone with the socket.
        auto destroy = [&] {
            s.reset();
            destroyed = true;
        };
        s->OnSessionConnected = [&](TWSocket* sender, uint16_t) {
            // Adds 1 only when the event comes after destroy has finished. The same line in each
            // handler covers every event the socket could still raise.
            eventsAfter += destroyed;
            sender->Send("request", 7); // a send under way as well
            if (when == InConnected)
                destroy();
        };
        s->OnDataAvailable = [&](TWSocket*, uint16_t) {
            eventsAfter += destroyed;
            if (when == InDataAvailable)
                destroy();
        };
        s->OnDataSent = [&](TWSocket*, uint16_t) { eventsAfter += destroyed; };
        s->OnSessionClosed = [&](TWSocket*, uint16_t) { eventsAfter += destroyed; };
        s->OnBgException = [&](TWSocket*, std::exception_ptr) { eventsAfter += destroyed; };
        Open(*s, "127.0.0.1", server.Port());
        if (when == AfterConnect) {
            // Waits for the server to accept, so there is a real connection to tear down when the
            // socket is destroyed from outside its events.
            ASSERT_TRUE(RunUntil([&] { return server.Accepted(); }));
            destroy();
        }
        ASSERT_TRUE(RunUntil([&] { return destroyed; })) << when;
        // Gives events that were queued before the destruction time to arrive; each of them would
        // raise the count.
        RunFor(100);
        EXPECT_EQ(eventsAfter, 0) << when;
    }
}

} // namespace
