// Request lifecycle of THttpCli: the start of a request with its target, the
// synchronous wait, and the restart after a relocation.
#include "THttpCli.h"

#include "Application.h"
#include "HttpHelpers.h"
#include "HttpRoute.h"
#include "HttpTarget.h"

#include <algorithm>

void THttpCli::StartRequest(THttpRequest Kind)
{
    if (State != HttpState::Ready)
        throw EHttpException("HTTP component is busy", 1);
    if (Kind == THttpRequest::Post && !PostStream)
        throw EHttpException("HTTP component has nothing to post", 2);
    // A CR or LF in anything that reaches the request would let the text
    // start a request of its own; refused before anything changes.
    RefuseControlBytes("URL", URL);
    RefuseControlBytes("Proxy", Proxy);
    CheckWireTexts();

    ++FRequestSerial;
    ResponseHeader.clear();
    RequestType = Kind;
    ErrorCode = 0;
    Socket->OnSessionClosed = [this](TWSocket* S, uint16_t E) { HandleSessionClosed(S, E); };
    // Nothing of an earlier response may reach this one: neither the start of
    // a line that a closed connection cut short, nor a relocation it never made.
    Receiver.Reset();
    RelocationPending = false;
    FExchange = TExchange{};
    FExchange.PostStart = Kind == THttpRequest::Post ? PostStream->Position() : 0;
    try {
        EnterState(HttpState::NotConnected);
        PrepareRoute();
    } catch (...) {
        EndUnstartedRequest();
        throw;
    }
    StartConnection();
}

void THttpCli::PrepareRoute()
{
    DocumentName.clear();
    StatusCode = 0;
    ReceivedCount = 0;
    SentCount = 0;
    HeaderLineCount = 0;
    BodyBlockCount = 0;
    ContentLength = -1;
    ContentType.clear();
    PostingData = false;

    std::string scheme, user, password, host, port, path;
    SplitUrl(URL, scheme, user, password, host, port, path);
    if (!user.empty())
        Username = user;
    if (!password.empty())
        Password = password;
    THttpRoute route = RouteTo({scheme, host, port, path}, Proxy, ProxyPort);
    // The URL as the caller wrote it, credentials and all; a location's
    // target is written out by the route.
    route.CurrentUrl = URL;
    TakeRoute(route);
    FExchange.FirstOrigin = OriginOf(route);
    DocumentName = DocumentNameOf(path);
}

void THttpCli::RequestAndWait(THttpRequest Kind)
{
    StartRequest(Kind);
    const std::shared_ptr<bool> alive = FAlive;
    const uint64_t mine = FRequestSerial;
    const bool multiThreaded = FMultiThreaded;
    // Done once this request's OnRequestDone has fired, so that the caller
    // sees OnDocEnd, OnStateChange, OnRequestDone and then our return. A
    // request started inside one of those events ends with its own
    // OnRequestDone, not with the Ready of the request around it.
    FAwaited.push_back(mine);
    const auto done = [this, mine] { return std::find(FFinished.begin(), FFinished.end(), mine) != FFinished.end(); };
    const auto forget = [this, mine] {
        std::erase(FAwaited, mine);
        std::erase(FFinished, mine);
    };
    try {
        while (!done()) {
            if (multiThreaded)
                Socket->PumpMessages();
            else
                Application::ProcessMessages();
            // A handler of the request's own events destroyed the component:
            // its OnRequestDone has fired, and nothing of it may be touched.
            if (!*alive)
                return;
            if (done())
                break;
            WaitForEvents(50);
        }
    } catch (...) {
        if (*alive)
            forget();
        throw;
    }
    forget();
    if (StatusCode >= 400)
        throw EHttpException(ReasonPhrase, static_cast<uint16_t>(StatusCode));
}

void THttpCli::Get()
{
    RequestAndWait(THttpRequest::Get);
}

void THttpCli::TakeRoute(const THttpRoute& Route)
{
    FExchange.Route = Route;
    ServerHost = Route.ServerHost;
    ServerPort = Route.ServerPort;
    TargetHost = Route.TargetHost;
    RequestPath = Route.RequestPath;
    CurrentUrl = Route.CurrentUrl;
}

void THttpCli::RestartAfterRelocation(TWSocket* /*Sender*/, uint16_t /*Error*/)
{
    SessionActive = false;
    RelocationPending = false;
    FExchange.Connection = {};
    FExchange.Framing = {};
    UncountConnection();
    Socket->OnSessionClosed = [this](TWSocket* S, uint16_t E) { HandleSessionClosed(S, E); };
    // Posted before the user's handler runs, so that a failing handler cannot
    // leave the request without its next connection.
    FExchange.RestartPending = true;
    NotifyWindow->Post(RestartMessage);
    if (OnLocationChange)
        Fire(OnLocationChange, this);
}
