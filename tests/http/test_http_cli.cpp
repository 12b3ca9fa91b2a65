// THttpCli's frame: a new component's settings, the state setter with its
// events and posted messages, the order in which the private messages are
// handled, the event-firing operations, MultiThreaded, and destruction with
// work still queued.
#include "THttpCli.h"

#include "Application.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opens the component's protected operations and fields to the tests, and
// records the calls of StartConnection (the restart message's target).
class TProbe : public THttpCli {
public:
    using THttpCli::EnterState;
    using THttpCli::FireCookie;
    using THttpCli::FireDocBegin;
    using THttpCli::FireDocData;
    using THttpCli::FireDocEnd;
    using THttpCli::FireHeaderBegin;
    using THttpCli::FireHeaderEnd;
    using THttpCli::FireRequestHeaderBegin;
    using THttpCli::FireRequestHeaderEnd;
    using THttpCli::FireSendBegin;
    using THttpCli::FireSendData;
    using THttpCli::FireSendEnd;
    using THttpCli::FireSessionConnected;
    using THttpCli::LineHandler;
    using THttpCli::PostRequestDone;
    using THttpCli::PostSetReady;
    using THttpCli::ReceiveLength;
    using THttpCli::Socket;

    // Goes through the component's own queue, so OnStartConnection runs only once the loop is
    // served, never inside this call.
    void PostRestart() { NotifyWindow->Post(RestartMessage); }

    std::function<void()> OnStartConnection;

protected:
    // Takes the place of the component's own connection step, so a restart in these tests looks up
    // no name and opens no socket. With no function assigned it does nothing.
    void StartConnection() override
    {
        if (OnStartConnection)
            OnStartConnection();
    }
};

// A few passes of the event loop: enough for anything already posted, and for
// what its handlers post in turn.
void Pump(int passes = 10)
{
    for (int i = 0; i < passes; ++i)
        Application::ProcessMessages();
}

// Serves the loop until done() holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    // A steady clock keeps the limit right when the system time is changed. The condition is
    // looked at before the limit, so one that already holds returns true without serving the loop
    // at all.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Application::ProcessMessages();
        // The short sleep gives other threads and the kernel time to make progress and keeps the
        // wait from taking a whole processor.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- A new component --------------------------------------------------------

TEST(THttpCliFrame, NewComponentHasItsInitialSettingsAndFields)
{
    TProbe http;
    EXPECT_EQ(http.State, HttpState::Ready);
    EXPECT_EQ(http.RequestType, THttpRequest::NoRequest);
    EXPECT_EQ(http.ProxyPort, "80");
    EXPECT_EQ(http.Agent, "Mozilla/3.0 (compatible)");
    EXPECT_EQ(http.Accept, "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*");
    EXPECT_EQ(http.ContentTypePost, "application/x-www-form-urlencoded");
    EXPECT_FALSE(http.MultiThreaded());
    // The component and its socket each answer for their own setting, so both are looked at.
    EXPECT_FALSE(http.Socket->MultiThreaded());

    for (const std::string* text :
         {&http.URL, &http.Proxy, &http.Sender, &http.Reference, &http.Username, &http.Password,
          &http.ProxyUsername, &http.ProxyPassword, &http.Cookie, &http.ContentRangeBegin,
          &http.ContentRangeEnd, &http.AcceptRanges, &http.CurrentUrl, &http.ServerHost,
          &http.ServerPort, &http.TargetHost, &http.RequestPath, &http.DocumentName,
          &http.ResolvedAddress, &http.ReasonPhrase, &http.ContentType})
        EXPECT_TRUE(text->empty()) << *text;
    EXPECT_FALSE(http.NoCache);
    EXPECT_EQ(http.ModifiedSince, 0.0);
    EXPECT_FALSE(http.SessionActive);
    EXPECT_EQ(http.StatusCode, 0);
    EXPECT_EQ(http.ErrorCode, 0);
    EXPECT_EQ(http.ReceivedCount, 0);
    EXPECT_EQ(http.SentCount, 0);
    EXPECT_EQ(http.ReceiveLength, 0);
    EXPECT_TRUE(http.ResponseHeader.empty());
    EXPECT_TRUE(http.AuthenticateLines.empty());
    EXPECT_EQ(http.ResponseStream, nullptr);
    EXPECT_EQ(http.PostStream, nullptr);
    // No line handler is set until a request needs one.
    EXPECT_EQ(http.LineHandler, nullptr);
}

TEST(THttpCliFrame, ConstructionBindsTheFiveSocketEventsAndNoOther)
{
    TProbe http;
    EXPECT_TRUE(http.Socket->OnSessionClosed);
    EXPECT_TRUE(http.Socket->OnDataAvailable);
    EXPECT_TRUE(http.Socket->OnSessionConnected);
    EXPECT_TRUE(http.Socket->OnDataSent);
    EXPECT_TRUE(http.Socket->OnDnsLookupDone);
    // Left unbound so that the socket's failures reach the caller as they are.
    EXPECT_FALSE(http.Socket->OnBgException);
}

TEST(THttpCliFrame, NewComponentPostsNothing)
{
    // Handlers assigned after construction still catch anything the constructor had posted,
    // because a posted message is not handled before Pump serves the loop.
    TProbe http;
    int events = 0;
    http.OnStateChange = [&](THttpCli*) { ++events; };
    http.OnRequestDone = [&](THttpCli*, THttpRequest, uint16_t) { ++events; };
    Pump();
    EXPECT_EQ(events, 0);
    EXPECT_EQ(http.State, HttpState::Ready);
}

// ---- EnterState -------------------------------------------------------------

struct EnterCase {
    // One row of the table: the state before and after, and how often each event must have fired
    // by the end.
    HttpState from, to;
    int stateChanges, requestDones;
};

class EnterStateTable : public testing::TestWithParam<EnterCase> {};

TEST_P(EnterStateTable, FiresOnAChangeAndPostsOnlyOnReady)
{
    const EnterCase& c = GetParam();
    TProbe http;
    // Assigned directly and not through EnterState, so reaching the starting state fires nothing
    // and posts nothing that would be counted below.
    http.State = c.from;
    http.RequestType = THttpRequest::Post;
    // The sum is 75597, which does not fit into 16 bits; taking off 65536 leaves the 10061
    // expected at the end.
    http.ErrorCode = 0x10000 + 10061; // only the low 16 bits are reported

    int stateChanges = 0;
    std::vector<uint16_t> doneErrors;
    http.OnStateChange = [&](THttpCli* Sender) {
        ++stateChanges;
        EXPECT_EQ(Sender, &http);
        EXPECT_EQ(http.State, c.to) << "State holds the new value when the event fires";
        EXPECT_TRUE(doneErrors.empty()) << "OnRequestDone before OnStateChange";
    };
    http.OnRequestDone = [&](THttpCli* Sender, THttpRequest RqType, uint16_t Error) {
        EXPECT_EQ(Sender, &http);
        EXPECT_EQ(RqType, THttpRequest::Post);
        doneErrors.push_back(Error);
    };

    // OnStateChange fires inside this call, while OnRequestDone is only posted by it. The checks
    // before Pump hold the two apart.
    http.EnterState(c.to);
    EXPECT_EQ(http.State, c.to);
    EXPECT_EQ(stateChanges, c.stateChanges);
    EXPECT_TRUE(doneErrors.empty()) << "OnRequestDone must wait for its message";

    Pump();
    // Counted again after the loop ran: handling the posted message must not fire a second state
    // change.
    EXPECT_EQ(stateChanges, c.stateChanges);
    ASSERT_EQ(static_cast<int>(doneErrors.size()), c.requestDones);
    for (uint16_t e : doneErrors)
        EXPECT_EQ(e, 10061);
}

// The rows cover three kinds: the same state again, which does nothing even for Ready; a change to
// a state other than Ready, which fires OnStateChange alone; and a change to Ready, which also
// posts one OnRequestDone.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnterStateTable,
    testing::Values(EnterCase{HttpState::Ready, HttpState::Ready, 0, 0},
                    EnterCase{HttpState::AwaitingBody, HttpState::AwaitingBody, 0, 0},
                    EnterCase{HttpState::Ready, HttpState::NotConnected, 1, 0},
                    EnterCase{HttpState::ResolvingHost, HttpState::HostResolved, 1, 0},
                    EnterCase{HttpState::AwaitingHeader, HttpState::ResolvingHost, 1, 0},
                    EnterCase{HttpState::AwaitingBody, HttpState::Ready, 1, 1},
                    EnterCase{HttpState::HostResolved, HttpState::Ready, 1, 1},
                    EnterCase{HttpState::Aborting, HttpState::Ready, 1, 1}));

TEST(THttpCliFrame, SetReadyPostedTwiceCompletesTheRequestOnce)
{
    // A failed connect posts SetReadyMessage twice; the second finds Ready already.
    TProbe http;
    http.State = HttpState::HostResolved;
    int stateChanges = 0, requestDones = 0;
    http.OnStateChange = [&](THttpCli*) { ++stateChanges; };
    http.OnRequestDone = [&](THttpCli*, THttpRequest, uint16_t) { ++requestDones; };
    // The first message takes HostResolved to Ready and so brings one event of each kind. The
    // second asks for Ready while in Ready, which is the first row of the table above, and adds
    // nothing.
    http.PostSetReady();
    http.PostSetReady();
    EXPECT_EQ(http.State, HttpState::HostResolved) << "nothing is handled inside the posting call";
    Pump();
    EXPECT_EQ(http.State, HttpState::Ready);
    EXPECT_EQ(stateChanges, 1);
    EXPECT_EQ(requestDones, 1);
}

TEST(THttpCliFrame, FailingStateChangeHandlerStillGetsItsRequestDone)
{
    std::vector<std::string> reported;
    // The exception handler belongs to the whole application and writes to a local vector, so it
    // has to be taken out again before this test ends.
    Application::SetExceptionHandler([&](std::exception_ptr e) { reported.push_back(Application::ExceptionMessage(e)); });

    TProbe http;
    http.State = HttpState::AwaitingBody;
    int requestDones = 0;
    http.OnStateChange = [&](THttpCli*) { throw Exception("handler failed"); };
    http.OnRequestDone = [&](THttpCli*, THttpRequest, uint16_t) { ++requestDones; };

    // Called directly, the handler's exception reaches the caller ...
    EXPECT_THROW(http.EnterState(HttpState::Ready), Exception);
    // The message for OnRequestDone must be in the queue although the state handler threw, or a
    // caller waiting for the end of its request would never hear of it.
    Pump();
    EXPECT_EQ(requestDones, 1);

    // ... and from the message, the loop's exception handling.
    http.State = HttpState::AwaitingBody;
    // This time the handler throws while the loop handles the message, with no caller of
    // EnterState in the test to catch it.
    http.PostSetReady();
    Pump();
    EXPECT_EQ(http.State, HttpState::Ready);
    EXPECT_EQ(requestDones, 2);
    // Exactly one report: the exception of the direct call went to the caller and not through the
    // loop as well.
    EXPECT_EQ(reported, std::vector<std::string>{"handler failed"});

    Application::SetExceptionHandler(nullptr);
}

// ---- The private messages ---------------------------------------------------

TEST(THttpCliFrame, MessagesAreHandledInPostingOrderAfterTheRunningHandler)
{
    TProbe http;
    std::vector<std::string> log;
    // The state is logged as its number: 0 is Ready and 3 is ResolvingHost.
    http.OnStateChange = [&](THttpCli*) { log.push_back("StateChange " + std::to_string(int(http.State))); };
    http.OnRequestDone = [&](THttpCli*, THttpRequest, uint16_t) { log.push_back("RequestDone"); };
    // The restart starts a connection that fails at once: it posts SetReady from
    // inside its handler, which must not run before that handler has returned.
    http.OnStartConnection = [&] {
        log.push_back("StartConnection begin");
        // SetReady, posted first, has already brought the component to Ready. Leaving Ready here
        // makes the next SetReady a real change, with a second RequestDone of its own.
        http.EnterState(HttpState::ResolvingHost);
        http.PostSetReady();
        log.push_back("StartConnection end");
    };

    http.State = HttpState::AwaitingHeader;
    http.PostSetReady();
    http.PostRestart();
    EXPECT_TRUE(log.empty());

    // Seven entries are the whole expected sequence. The Pump after it gives a surplus eighth
    // entry the chance to show up and fail the comparison.
    ASSERT_TRUE(PumpUntil([&] { return log.size() >= 7; })) << testing::PrintToString(log);
    Pump();
    // SetReady, Restart, then the RequestDone posted while SetReady was handled,
    // then the SetReady posted by the restart and its RequestDone.
    const std::vector<std::string> expected = {
        "StateChange 0",         "StartConnection begin", "StateChange 3", "StartConnection end",
        "RequestDone",           "StateChange 0",         "RequestDone",
    };
    EXPECT_EQ(log, expected);
}

TEST(THttpCliFrame, RequestDoneReportsTheFieldsAsTheyAreWhenItIsHandled)
{
    TProbe http;
    http.State = HttpState::AwaitingBody;
    std::vector<std::pair<THttpRequest, uint16_t>> done;
    http.OnRequestDone = [&](THttpCli*, THttpRequest RqType, uint16_t Error) { done.emplace_back(RqType, Error); };
    http.RequestType = THttpRequest::Head;
    http.EnterState(HttpState::Ready);
    // Set after the message was posted but before it is handled. That 11001 arrives shows the
    // message carries no copy of the error: the field is read when the event fires.
    http.ErrorCode = 11001;
    Pump();
    // Has to be an ASSERT, since the lines below would read past an empty vector.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, THttpRequest::Head);
    EXPECT_EQ(done[0].second, 11001);
}

// ---- Event-firing operations ------------------------------------------------

TEST(THttpCliFrame, EachFiringOperationFiresItsOwnEvent)
{
    using TFire = void (THttpCli::*)();
    using TEvent = THttpCli::TNotifyEvent THttpCli::*;
    // The operations are protected in THttpCli and are named through TProbe, whose
    // using-declarations open them. Their type remains a member pointer of THttpCli, so one table
    // can hold them all.
    const struct {
        const char* name;
        TFire fire;
        TEvent event;
    } cases[] = {
        {"SessionConnected", &TProbe::FireSessionConnected, &THttpCli::OnSessionConnected},
        {"RequestHeaderBegin", &TProbe::FireRequestHeaderBegin, &THttpCli::OnRequestHeaderBegin},
        {"RequestHeaderEnd", &TProbe::FireRequestHeaderEnd, &THttpCli::OnRequestHeaderEnd},
        {"HeaderBegin", &TProbe::FireHeaderBegin, &THttpCli::OnHeaderBegin},
        {"HeaderEnd", &TProbe::FireHeaderEnd, &THttpCli::OnHeaderEnd},
        {"DocBegin", &TProbe::FireDocBegin, &THttpCli::OnDocBegin},
        {"DocEnd", &TProbe::FireDocEnd, &THttpCli::OnDocEnd},
        {"SendBegin", &TProbe::FireSendBegin, &THttpCli::OnSendBegin},
        {"SendEnd", &TProbe::FireSendEnd, &THttpCli::OnSendEnd},
    };

    TProbe http;
    std::vector<std::string> fired;
    for (const auto& c : cases) {
        const std::string name = c.name;
        // The name is captured by value, so the handler does not depend on the loop variable after
        // this round.
        http.*(c.event) = [&fired, &http, name](THttpCli* Sender) {
            EXPECT_EQ(Sender, &http) << name;
            fired.push_back(name);
        };
    }
    // Events that no firing operation may touch.
    for (TEvent other : {&THttpCli::OnTrace, &THttpCli::OnHeaderData, &THttpCli::OnStateChange,
                         &THttpCli::OnLocationChange})
        http.*other = [&fired](THttpCli*) { fired.push_back("other"); };

    for (const auto& c : cases) {
        // Emptied for each operation, so the comparison with a single name fails for an event that
        // is missing, for a wrong one and for one fired twice.
        fired.clear();
        (http.*(c.fire))();
        EXPECT_EQ(fired, std::vector<std::string>{c.name}) << "Fire" << c.name;
    }
}

TEST(THttpCliFrame, DataAndCookieEventsGetTheirArguments)
{
    TProbe http;
    const char block[] = "some bytes";
    std::vector<std::string> fired;
    http.OnDocData = [&](THttpCli* Sender, const void* Buffer, int Len) {
        EXPECT_EQ(Sender, &http);
        // Built from pointer and length, so a wrong length shows in the log as missing or surplus
        // text.
        fired.push_back("Doc " + std::string(static_cast<const char*>(Buffer), size_t(Len)));
    };
    http.OnSendData = [&](THttpCli* Sender, const void* Buffer, int Len) {
        EXPECT_EQ(Sender, &http);
        fired.push_back("Send " + std::string(static_cast<const char*>(Buffer), size_t(Len)));
    };
    http.OnCookie = [&](THttpCli* Sender, const std::string& Data, bool& Accept) {
        EXPECT_EQ(Sender, &http);
        // The handler sees the value its caller put in, here true, and can then overrule it.
        EXPECT_TRUE(Accept);
        Accept = false;
        fired.push_back("Cookie " + Data);
    };

    http.FireDocData(block, 4);
    // Offset 5 steps over "some" and the blank, so the five bytes sent are "bytes". A pointer
    // other than the one passed in would show.
    http.FireSendData(block + 5, 5);
    // A block of length 0 is still handed on; it is logged as "Doc " with nothing behind it.
    http.FireDocData(block, 0);
    bool accept = true;
    http.FireCookie("id=1", accept);
    EXPECT_FALSE(accept) << "Accept goes to the handler by reference";
    EXPECT_EQ(fired, (std::vector<std::string>{"Doc some", "Send bytes", "Doc ", "Cookie id=1"}));
}

TEST(THttpCliFrame, FiringOperationsSkipUnassignedEvents)
{
    TProbe http;
    bool accept = true;
    const auto fireAll = [&] {
        http.FireCookie("x", accept);
        http.FireSessionConnected();
        http.FireRequestHeaderBegin();
        http.FireRequestHeaderEnd();
        http.FireHeaderBegin();
        http.FireHeaderEnd();
        http.FireDocBegin();
        http.FireDocData("x", 1);
        http.FireDocEnd();
        http.FireSendBegin();
        http.FireSendData("x", 1);
        http.FireSendEnd();
        // Leaves Ready and comes back, so that the state event is met unassigned too and, once
        // Pump handles the posted message, the event for the finished request.
        http.EnterState(HttpState::AwaitingBody);
        http.EnterState(HttpState::Ready);
        Pump();
    };
    EXPECT_NO_THROW(fireAll());
    // With no handler assigned, the caller's value for Accept stands.
    EXPECT_TRUE(accept);
}

// ---- MultiThreaded ----------------------------------------------------------

TEST(THttpCliFrame, SetMultiThreadedReachesTheSocket)
{
    TProbe http;
    http.SetMultiThreaded(true);
    EXPECT_TRUE(http.MultiThreaded());
    EXPECT_TRUE(http.Socket->MultiThreaded());
    // Switched back as well, since a setter that can only turn the mode on would pass the first
    // half.
    http.SetMultiThreaded(false);
    EXPECT_FALSE(http.MultiThreaded());
    EXPECT_FALSE(http.Socket->MultiThreaded());
}

// ---- Destruction ------------------------------------------------------------

TEST(THttpCliFrame, DestroyedComponentHandlesNoQueuedMessage)
{
    // Declared before the component, so the counter outlives the handlers that refer to it.
    int handled = 0;
    auto http = std::make_unique<TProbe>();
    http->OnStateChange = [&](THttpCli*) { ++handled; };
    http->OnRequestDone = [&](THttpCli*, THttpRequest, uint16_t) { ++handled; };
    http->OnStartConnection = [&] { ++handled; };

    http->State = HttpState::AwaitingBody;
    // Each of the three messages would raise the counter by another way if it were handled: the
    // state change, the restart and the finished request.
    http->PostSetReady();
    http->PostRestart();
    http->PostRequestDone();
    // No loop pass comes between posting and destruction, so all three messages are still queued
    // when the component goes.
    http.reset();
    Pump();
    EXPECT_EQ(handled, 0);

    // The same queue still serves a component created afterwards.
    TProbe next;
    next.State = HttpState::AwaitingBody;
    next.OnRequestDone = [&](THttpCli*, THttpRequest, uint16_t) { ++handled; };
    next.PostSetReady();
    Pump();
    // The counter was still 0 before, so the 1 comes from the new component alone: the old
    // messages neither reached it nor blocked the queue.
    EXPECT_EQ(handled, 1);
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
class TLoopbackListener {
public:
    TLoopbackListener()
    {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is still 0 from the initialisation, which lets the system choose a free one at
        // bind. The calls depend on each other in this order, and getsockname comes last because
        // only then is there a chosen port to read back.
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Fd, 4) != 0
            || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("loopback listener");
        // The socket address holds the port in network byte order; tests need it in the host's
        // order to turn it into text.
        Port = ntohs(a.sin_port);
    }
    ~TLoopbackListener()
    {
        // Peer stays -1 until a connection was accepted, and then there is nothing to close.
        if (Peer >= 0)
            ::close(Peer);
        ::close(Fd);
    }
    // Accepts one connection, waiting at most the given time (serving the loop).
    bool Accept(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        // The connecting component lives on the same thread, so the loop must keep running while
        // the listener waits.
        return PumpUntil(
            [&] {
                // A poll with a time of 0 only looks and returns. The listening socket is a
                // blocking one, so accept4 is called only when a connection is there; otherwise it
                // would hold up the loop.
                pollfd p{Fd, POLLIN, 0};
                if (::poll(&p, 1, 0) == 1)
                    Peer = ::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
                // If accept4 fails, Peer is still negative and the next pass tries again, until
                // the limit.
                return Peer >= 0;
            },
            limit);
    }

    int Fd = -1;
    int Peer = -1;
    int Port = 0;
};

TEST(THttpCliFrame, DestroyedComponentGetsNoSocketEventFromAnOpenConnection)
{
    TLoopbackListener server;
    int connected = 0, afterDestruction = 0;
    auto http = std::make_unique<TProbe>();
    // Stand-ins for the component's handlers, so that a late call can be seen.
    http->Socket->OnSessionConnected = [&](TWSocket*, uint16_t Error) {
        EXPECT_EQ(Error, 0);
        ++connected;
    };
    http->Socket->SetAddr("127.0.0.1");
    http->Socket->SetPort(std::to_string(server.Port));
    http->Socket->SetProto("tcp");
    // The socket is driven directly, without a request, so none of the component's own request
    // steps take part.
    http->Socket->Connect();
    ASSERT_TRUE(server.Accept());
    // The listener can accept before the component has handled its connected event, because the
    // kernel completes the connection by itself. Both ends are therefore waited for.
    ASSERT_TRUE(PumpUntil([&] { return connected == 1; }));

    // Bound only once the connection stands, and all three events count into one number, so
    // whichever of them came late would show.
    const TWSocket::TSocketEvent late = [&](TWSocket*, uint16_t) { ++afterDestruction; };
    http->Socket->OnDataAvailable = late;
    http->Socket->OnSessionClosed = late;
    http->Socket->OnDataSent = late;
    // The peer sends and closes: data and the close are waiting when the component goes.
    ASSERT_EQ(::send(server.Peer, "HTTP/1.0 200 OK\r\n", 17, MSG_NOSIGNAL), 17);
    ::shutdown(server.Peer, SHUT_WR);
    // Destroyed without serving the loop after the peer's send and close, so no handler has had
    // the chance to take either of them.
    http.reset();
    // More passes than usual, to give a socket event left behind every chance to be delivered.
    Pump(50);
    EXPECT_EQ(afterDestruction, 0);
}

TEST(THttpCliFrame, DestroyedComponentGetsNoEventFromAPendingLookup)
{
    // A resolver that answers late, without asking any name server.
    TWSocket::SetResolver([](const std::string&, std::string& address) {
        // The delay keeps the answer from being there already when the component is destroyed
        // right after the lookup was started.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        address = "127.0.0.1";
        return 0;
    });
    int afterDestruction = 0;
    auto http = std::make_unique<TProbe>();
    http->Socket->OnDnsLookupDone = [&](TWSocket*, uint16_t) { ++afterDestruction; };
    http->Socket->DnsLookup("slow.example");
    http.reset();
    // The 400 ms reach well past the 100 ms the resolver sleeps, so a late answer would fall into
    // the time in which the loop is served.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // The condition is only the passing of time: it turns true after 400 ms, inside the limit of
    // one second, so the result tells nothing and is not looked at.
    PumpUntil([&] { return std::chrono::steady_clock::now() > until; }, std::chrono::seconds(1));
    EXPECT_EQ(afterDestruction, 0);
    // Takes the slow resolver out again, as it would otherwise answer the lookups of later tests
    // too.
    TWSocket::SetResolver(nullptr);
}

// ---- EHttpException ---------------------------------------------------------

TEST(EHttpException, CarriesMessageAndSixteenBitCode)
{
    try {
        throw EHttpException("Not Found", 404);
    } catch (const Exception& e) {
        // Caught by reference to the base class, the object keeps its real type. That is what lets
        // the cast below find the EHttpException and its code.
        EXPECT_STREQ(e.what(), "Not Found");
        const auto* http = dynamic_cast<const EHttpException*>(&e);
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(http->Code, 404);
    }
    // 65535 is the largest value 16 bits can hold, and it must come back whole, not as a negative
    // number.
    EXPECT_EQ(EHttpException("x", 65535).Code, 65535);
}

} // namespace
