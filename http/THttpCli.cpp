// The component's frame: construction and destruction, the MultiThreaded
// switch, the state setter, the event-firing operations and the notification
// window with its three private messages.
#include "THttpCli.h"

#include <algorithm>

THttpCli::THttpCli()
{
    // Private messages reach us from the event loop only, after the running
    // handler has returned; destroying the window drops the ones still queued.
    NotifyWindow = std::make_unique<TNotifyWindow>([this](unsigned Message) { NotifyWindowProc(Message); });
    Socket = std::make_unique<TWSocket>();
    FTimer = std::make_unique<TTimer>([this] { HandleTimer(); });
    BindSocket();
}

void THttpCli::BindSocket()
{
    // The socket's other notifications stay unbound: its failures reach the
    // caller as ESocketException.
    Socket->OnSessionClosed = [this](TWSocket* Sender, uint16_t Error) { HandleSessionClosed(Sender, Error); };
    Socket->OnDataAvailable = [this](TWSocket* Sender, uint16_t Error) { HandleDataAvailable(Sender, Error); };
    Socket->OnSessionConnected = [this](TWSocket* Sender, uint16_t Error) { HandleSessionConnected(Sender, Error); };
    Socket->OnDataSent = [this](TWSocket* Sender, uint16_t Error) { SendNextPostChunk(Sender, Error); };
    Socket->OnDnsLookupDone = [this](TWSocket* Sender, uint16_t Error) { HandleDnsLookupDone(Sender, Error); };
}

THttpCli::~THttpCli()
{
    *FAlive = false;
    // Whatever the socket still does while it goes away (a pending lookup, an
    // open connection) must not reach a component that is being destroyed.
    FTimer.reset();
    Socket->OnSessionClosed = nullptr;
    Socket->OnDataAvailable = nullptr;
    Socket->OnSessionConnected = nullptr;
    Socket->OnDataSent = nullptr;
    Socket->OnDnsLookupDone = nullptr;
    Socket.reset();
    UncountConnection();
    NotifyWindow.reset();
    // ResponseStream and PostStream are the caller's.
}

void THttpCli::SetMultiThreaded(bool Value)
{
    FMultiThreaded = Value;
    Socket->SetMultiThreaded(Value);
}

void THttpCli::EnterState(HttpState NewState)
{
    if (NewState == State)
        return;
    State = NewState;
    // What arrives from now on is read as this state expects it; told before
    // any handler runs, so that one that raises leaves the two in step.
    switch (NewState) {
    case HttpState::AwaitingHeader:
        Receiver.ExpectHeader();
        break;
    case HttpState::AwaitingBody:
        if (Receiver.Mode() != THttpReceiver::TMode::Body)
            Receiver.StartBody(THttpReceiver::TBodyEnd::AtClose);
        break;
    default:
        Receiver.ExpectLines();
        break;
    }
    if (NewState != HttpState::Ready) {
        FireStateChange();
        return;
    }
    // A component at rest holds no request buffers; the start of a line
    // that a closed connection cut short stays until the next request.
    SendBuffer.Release();
    Receiver.Release();
    // Every return to Ready owes exactly one OnRequestDone, even when a
    // handler of OnStateChange fails. It is the OnRequestDone of the request
    // that ends here, even if a handler starts the next one meanwhile.
    const uint64_t ending = FRequestSerial;
    try {
        FireStateChange();
    } catch (...) {
        PostRequestDoneOf(ending);
        throw;
    }
    PostRequestDoneOf(ending);
}

void THttpCli::FireStateChange()
{
    if (OnStateChange)
        Fire(OnStateChange, this);
}

void THttpCli::PostSetReady()
{
    NotifyWindow->Post(SetReadyMessage);
}

void THttpCli::PostRequestDone()
{
    PostRequestDoneOf(FRequestSerial);
}

void THttpCli::PostRequestDoneOf(uint64_t Request)
{
    FDoneQueued.push_back(Request);
    NotifyWindow->Post(RequestDoneMessage);
}

void THttpCli::NotifyWindowProc(unsigned Message)
{
    // The window carries nothing but our own messages; any other is ignored.
    switch (Message) {
    case RequestDoneMessage:
        HandleRequestDoneMessage();
        break;
    case SetReadyMessage:
        HandleSetReadyMessage();
        break;
    case RestartMessage:
        HandleRestartMessage();
        break;
    case ReuseMessage:
        HandleReuseMessage();
        break;
    default:
        break;
    }
}

void THttpCli::HandleRequestDoneMessage()
{
    // Marked before the handler runs, so that a failing handler cannot keep
    // a synchronous wait from seeing its request done.
    if (!FDoneQueued.empty()) {
        const uint64_t ended = FDoneQueued.front();
        FDoneQueued.erase(FDoneQueued.begin());
        if (std::find(FAwaited.begin(), FAwaited.end(), ended) != FAwaited.end())
            FFinished.push_back(ended);
    }
    if (OnRequestDone)
        Fire(OnRequestDone, this, RequestType, static_cast<uint16_t>(ErrorCode & 0xFFFF));
}

void THttpCli::HandleSetReadyMessage()
{
    EnterState(HttpState::Ready);
}

void THttpCli::HandleRestartMessage()
{
    FExchange.RestartPending = false;
    try {
        StartConnection();
    } catch (...) {
        // A relocation target whose lookup could not start has already ended
        // the request with the reason; the waiting caller raises it.
        if (State == HttpState::Ready)
            return;
        throw;
    }
}

void THttpCli::FireCookie(const std::string& Data, bool& Accept)
{
    if (OnCookie)
        Fire(OnCookie, this, Data, Accept);
}

void THttpCli::FireSessionConnected()
{
    if (OnSessionConnected)
        Fire(OnSessionConnected, this);
}

void THttpCli::FireRequestHeaderBegin()
{
    if (OnRequestHeaderBegin)
        Fire(OnRequestHeaderBegin, this);
}

void THttpCli::FireRequestHeaderEnd()
{
    if (OnRequestHeaderEnd)
        Fire(OnRequestHeaderEnd, this);
}

void THttpCli::FireHeaderBegin()
{
    if (OnHeaderBegin)
        Fire(OnHeaderBegin, this);
}

void THttpCli::FireHeaderEnd()
{
    if (OnHeaderEnd)
        Fire(OnHeaderEnd, this);
}

void THttpCli::FireDocBegin()
{
    if (OnDocBegin)
        Fire(OnDocBegin, this);
}

void THttpCli::FireDocData(const void* Buffer, int Len)
{
    if (OnDocData)
        Fire(OnDocData, this, Buffer, Len);
}

void THttpCli::FireDocEnd()
{
    if (OnDocEnd)
        Fire(OnDocEnd, this);
}

void THttpCli::FireSendBegin()
{
    if (OnSendBegin)
        Fire(OnSendBegin, this);
}

void THttpCli::FireSendData(const void* Buffer, int Len)
{
    if (OnSendData)
        Fire(OnSendData, this, Buffer, Len);
}

void THttpCli::FireSendEnd()
{
    if (OnSendEnd)
        Fire(OnSendEnd, this);
}
