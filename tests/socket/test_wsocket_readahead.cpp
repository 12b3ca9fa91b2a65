// TWSocket's read-ahead, over plain TCP and over TLS: the socket takes more
// from the system than a handler asks for, so these tests look at what that
// must not change. Handlers that read in odd sizes get every byte in order;
// the peer's end is reported once, after the last buffered byte; a handler
// that stops reading is called again only after a Receive or at the peer's
// close, not in a loop; a Close inside a handler drops what was read ahead,
// and the next connection starts clean.
#include "support/TLoopbackServer.h"
#include "support/SocketTestHelpers.h"
#include "TWSocket.h"
#include "support/TlsTestKit.h"

#include "support/TTempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

enum class TTransport { Plain, Tls };

std::string Name(TTransport t)
{
    return t == TTransport::Plain ? "Plain" : "Tls";
}

// An authority the tests trust and a certificate for localhost it signed.
struct TPki {
    TTempDir Dir{"readahead"};
    TTestCert Ca{TCertSpec::Authority("Tavelk Read-ahead Test CA")};
    TTestCert Server{TCertSpec::Localhost(), &Ca};
    TTlsServerContext Context{Server};
    std::string CaFile = Dir.File("ca.pem");

    TPki() { Ca.WriteCert(CaFile); }
};

const TPki& Pki()
{
    static const TPki pki;
    return pki;
}

// One client's peer: sends Data (in TLS records, or plain), says so, then
// either ends the stream at once or holds it open until AllowEnd() (or 5 s).
// With WaitForClient it keeps reading instead, until the client goes.
// The end is close_notify and then the TCP close for TLS, the close for plain.
class TDataServer {
public:
    enum TEnd { EndAtOnce, EndWhenAllowed, WaitForClient };

    TDataServer(TTransport transport, std::string data, TEnd end)
        : Data(std::move(data)), Allowed(AllowedPromise.get_future().share())
    {
        Server = std::make_unique<TLoopbackServer>("127.0.0.1", [this, transport, end](int fd) {
            if (transport == TTransport::Plain) {
                const bool sent = WriteAll(fd, Data);
                if (end == EndAtOnce)
                    ::shutdown(fd, SHUT_WR); // before the news, so that the end waits with the data
                SentPromise.set_value(sent);
                Finish(end, [fd] { ReadToEnd(fd); });
                return;
            }
            TTlsServerSide tls(Pki().Context, fd);
            const bool sent = tls.Accept() && tls.WriteAll(Data);
            if (end == EndAtOnce)
                tls.Shutdown(); // before the news, so that the end waits with the data
            SentPromise.set_value(sent);
            Finish(end, [&tls] { tls.EndedByCloseNotify(); });
            if (end == EndWhenAllowed)
                tls.Shutdown();
        });
    }
    ~TDataServer()
    {
        AllowEnd();
        Server.reset();
    }

    std::string Port() const { return Server->Port(); }
    bool Listening() const { return Server->Listening(); }
    // Blocks (bounded) until every byte has been handed to the system; with
    // EndAtOnce the end has been sent too (for TLS its close_notify, the TCP
    // close following).
    bool WaitSent()
    {
        auto sent = SentPromise.get_future();
        return sent.wait_for(5s) == std::future_status::ready && sent.get();
    }
    void AllowEnd()
    {
        if (!AllowCalled) {
            AllowCalled = true;
            AllowedPromise.set_value();
        }
    }

private:
    template <typename TWaitForClient>
    void Finish(TEnd end, TWaitForClient waitForClient)
    {
        if (end == EndWhenAllowed)
            Allowed.wait_for(5s);
        else if (end == WaitForClient)
            waitForClient();
    }

    std::string Data;
    std::promise<bool> SentPromise;
    std::promise<void> AllowedPromise;
    std::shared_future<void> Allowed;
    bool AllowCalled = false;
    std::unique_ptr<TLoopbackServer> Server;
};

class WSocketReadAhead : public ::testing::TestWithParam<TTransport> {
protected:
    void SetUp() override { TWSocket::AddTrustedCaFile(Pki().CaFile); }
    void TearDown() override { TWSocket::ClearTrustedCaFiles(); }

    bool IsTls() const { return GetParam() == TTransport::Tls; }

    void Connect(TWSocket& s, const std::string& port)
    {
        if (IsTls()) {
            s.SetTls(true);
            s.SetTlsHostName("localhost");
        }
        Open(s, "127.0.0.1", port);
    }
};

// Reads readSize bytes at most per call and records what a reader must never
// see: calls after the close, and Receive calls that return nothing although
// the event said data waits.
struct TReader {
    std::string Received;
    int Calls = 0;
    int EmptyReads = 0;
    int CallsAfterClose = 0;
    std::vector<char> Buffer;

    void Attach(TWSocket& s, TEvents& events, int readSize)
    {
        Buffer.resize(static_cast<size_t>(readSize));
        s.OnDataAvailable = [this, &events, readSize](TWSocket* sender, uint16_t) {
            ++Calls;
            CallsAfterClose += events.Count("closed");
            const int n = sender->Receive(Buffer.data(), readSize);
            if (n > 0)
                Received.append(Buffer.data(), static_cast<size_t>(n));
            else
                ++EmptyReads;
        };
    }
};

std::string FirstDifference(const std::string& a, const std::string& b)
{
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
    return std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " bytes, first difference at "
        + std::to_string(at);
}

// Megabytes streamed while the handler reads in sizes that never line up with
// the read-ahead buffer or the TLS records, and larger than the buffer too.
TEST_P(WSocketReadAhead, MegabytesReadInOddSizesArriveByteExact)
{
    const std::string data = Pattern(3u << 20);
    for (const int readSize : {7, 1000, 4093, 8192, 65537, 300001}) {
        TDataServer server(GetParam(), data, TDataServer::EndAtOnce);
        ASSERT_TRUE(server.Listening());
        TWSocket s;
        TEvents events;
        events.Attach(s);
        TReader reader;
        reader.Attach(s, events, readSize);
        Connect(s, server.Port());
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }, 30000)) << readSize;
        RunFor(20);

        EXPECT_TRUE(reader.Received == data) << readSize << ": " << FirstDifference(reader.Received, data);
        EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"})) << readSize << ": " << s.LastErrorText();
        EXPECT_EQ(reader.CallsAfterClose, 0) << readSize;
    }
}

// The data and the peer's end are both waiting before the first event, so the
// first read-ahead may already hold the end behind the data. Every byte must
// still be offered, in as many calls as the reads need and no more, and the
// close must come once, after the last of them.
TEST_P(WSocketReadAhead, EverythingWaitingIsOfferedBeforeTheCloseWhichComesOnce)
{
    const std::string data = Pattern(40000); // fits the loopback buffers unread
    for (const int readSize : {1, 999, 8192, 100000}) {
        TDataServer server(GetParam(), data, TDataServer::EndAtOnce);
        ASSERT_TRUE(server.Listening());
        TWSocket s;
        TEvents events;
        bool sent = false;
        events.Attach(s);
        s.OnSessionConnected = [&](TWSocket*, uint16_t e) {
            events.Add("connected", e);
            sent = server.WaitSent(); // holds the loop until all of it waits
        };
        TReader reader;
        reader.Attach(s, events, readSize);
        Connect(s, server.Port());
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; })) << readSize;
        RunFor(50);

        ASSERT_TRUE(sent) << readSize;
        EXPECT_TRUE(reader.Received == data) << readSize << ": " << FirstDifference(reader.Received, data);
        EXPECT_EQ(reader.Calls, static_cast<int>((data.size() + readSize - 1) / readSize)) << readSize;
        EXPECT_EQ(reader.EmptyReads, 0) << readSize;
        EXPECT_EQ(reader.CallsAfterClose, 0) << readSize;
        EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"})) << readSize;
    }
}

// A handler that reads a little and then nothing leaves the rest read ahead,
// where the socket's notifier cannot see it. It must not be called in a loop
// meanwhile; a Receive outside the handler, or the peer's end, brings it back.
TEST_P(WSocketReadAhead, HandlerThatStopsReadingIsCalledAgainOnlyAfterAReceiveOrAtTheEnd)
{
    enum TResume { ReceiveOutsideTheHandler, PeerEndsWhileItReadsNothing, PeerEndsAndItReadsAgain };
    const std::string data = Pattern(40000);
    for (const TResume resume : {ReceiveOutsideTheHandler, PeerEndsWhileItReadsNothing, PeerEndsAndItReadsAgain}) {
        TDataServer server(GetParam(), data, TDataServer::EndWhenAllowed);
        ASSERT_TRUE(server.Listening());
        TWSocket s;
        TEvents events;
        events.Attach(s);
        bool sent = false;
        s.OnSessionConnected = [&](TWSocket*, uint16_t e) {
            events.Add("connected", e);
            sent = server.WaitSent();
        };
        enum TMode { ReadALittle, ReadNothing, ReadAll } mode = ReadALittle;
        std::string received;
        int calls = 0;
        int callsAfterClose = 0;
        s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
            ++calls;
            callsAfterClose += events.Count("closed");
            char buffer[8192];
            if (mode == ReadNothing)
                return;
            const int n = sender->Receive(buffer, mode == ReadALittle ? 100 : static_cast<int>(sizeof buffer));
            if (n > 0)
                received.append(buffer, static_cast<size_t>(n));
            if (mode == ReadALittle)
                mode = ReadNothing;
        };
        Connect(s, server.Port());
        ASSERT_TRUE(RunUntil([&] { return calls >= 2; })) << resume;
        RunFor(150);
        ASSERT_TRUE(sent) << resume;
        EXPECT_EQ(calls, 2) << resume << ": no new call while the handler reads nothing";
        EXPECT_EQ(received.size(), 100u) << resume;

        switch (resume) {
        case ReceiveOutsideTheHandler: {
            char first[100];
            ASSERT_EQ(s.Receive(first, sizeof first), 100) << "served from what was read ahead";
            received.append(first, sizeof first);
            mode = ReadAll;
            EXPECT_TRUE(RunUntil([&] { return received.size() == data.size(); }, 3000))
                << received.size() << " of " << data.size() << " bytes";
            EXPECT_EQ(events.Count("closed"), 0) << "the peer has not ended yet";
            server.AllowEnd();
            break;
        }
        case PeerEndsWhileItReadsNothing:
            server.AllowEnd();
            break;
        case PeerEndsAndItReadsAgain:
            mode = ReadAll;
            server.AllowEnd();
            break;
        }
        ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; })) << resume;
        RunFor(50);

        EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"})) << resume << ": " << s.LastErrorText();
        EXPECT_EQ(callsAfterClose, 0) << resume;
        if (resume == PeerEndsWhileItReadsNothing) {
            EXPECT_EQ(calls, 3) << "one call for the data left at the end, then the close";
            EXPECT_EQ(received, data.substr(0, 100));
        } else {
            EXPECT_TRUE(received == data) << resume << ": " << FirstDifference(received, data);
        }
    }
}

// Close inside the handler while most of the data sits read ahead: the close
// is reported inside the call, nothing of the dropped data is offered or
// readable afterwards, and the socket's next connection sees only its own
// peer's bytes.
TEST_P(WSocketReadAhead, CloseInsideTheHandlerDropsWhatWasReadAhead)
{
    const std::string first = Pattern(40000);
    const std::string second = "second peer's bytes";
    TDataServer firstServer(GetParam(), first, TDataServer::WaitForClient);
    ASSERT_TRUE(firstServer.Listening());

    TWSocket s;
    TEvents events;
    events.Attach(s);
    bool sent = false;
    s.OnSessionConnected = [&](TWSocket*, uint16_t e) {
        events.Add("connected", e);
        sent = firstServer.WaitSent();
    };
    std::string received;
    int calls = 0;
    int closedInside = 0;
    int callsAfterClose = 0;
    s.OnDataAvailable = [&](TWSocket* sender, uint16_t) {
        ++calls;
        callsAfterClose += events.Count("closed");
        char buffer[10];
        const int n = sender->Receive(buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
        sender->Close();
        closedInside += events.Count("closed");
    };
    Connect(s, firstServer.Port());
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
    RunFor(100);

    ASSERT_TRUE(sent);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(closedInside, 1) << "OnSessionClosed fires inside Close";
    EXPECT_EQ(callsAfterClose, 0);
    EXPECT_EQ(received, first.substr(0, 10));
    EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"}));
    char buffer[64];
    EXPECT_EQ(s.Receive(buffer, sizeof buffer), -1) << "nothing is readable from a closed socket";
    EXPECT_EQ(s.LastError(), 10057);

    // The same socket again, reading everything this time.
    TDataServer secondServer(GetParam(), second, TDataServer::EndAtOnce);
    ASSERT_TRUE(secondServer.Listening());
    events.List.clear();
    s.OnSessionConnected = [&](TWSocket*, uint16_t e) { events.Add("connected", e); };
    TReader reader;
    reader.Attach(s, events, 8192);
    Connect(s, secondServer.Port());
    ASSERT_TRUE(RunUntil([&] { return events.Count("closed") > 0; }));
    RunFor(20);
    EXPECT_TRUE(reader.Received == second) << FirstDifference(reader.Received, second);
    EXPECT_EQ(events.List, (TList{"connected:0", "closed:0"}));
    EXPECT_EQ(reader.CallsAfterClose, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, WSocketReadAhead, ::testing::Values(TTransport::Plain, TTransport::Tls),
                         [](const ::testing::TestParamInfo<TTransport>& info) { return Name(info.param); });

} // namespace
