// Connection handling of THttpCli over its socket: the lookup, the connect
// (with TLS for an https origin, or the CONNECT tunnel through a proxy, whose
// request and answer THttpTunnel reads), the receive glue that hands what
// THttpReceiver cuts from the arriving bytes on, the close, and the time limit
// that ends a request which stopped making progress.
#include "THttpCli.h"

#include "Application.h"
#include "HttpTarget.h"
#include "SocketErrors.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

namespace {

std::string ErrorText(int Error)
{
    return SocketErrorText(Error) + " (Error #" + std::to_string(Error) + ")";
}

} // namespace

int THttpCli::ReceiveData(void* Buffer, int Size)
{
    return Socket->Receive(Buffer, Size);
}

void THttpCli::StartConnection()
{
    ResolvedAddress.clear();
    FExchange.Connection = {};
    ConnectionReused = false;
    if (KeepAlive && !std::exchange(FExchange.FreshConnection, false) && TakeKeptConnection())
        return;
    try {
        EnterState(HttpState::ResolvingHost);
    } catch (...) {
        EndUnstartedRequest();
        throw;
    }
    FExchange.LookupPending = true;
    ArmTimer();
    if (KeepAlive)
        CountNewConnection();
    try {
        Socket->DnsLookup(BareHost(ServerHost));
    } catch (...) {
        if (!FExchange.LookupPending)
            throw; // the lookup ran; a handler called inside it failed
        FExchange.LookupPending = false;
        EndUnstartedRequest();
        throw;
    }
}

void THttpCli::EndUnstartedRequest()
{
    // Nothing is under way (no lookup asked for, no connection), so no
    // notification will end this request: it ends here, with the reason of
    // the exception being handled, before that exception leaves, or every
    // later request would be refused as busy.
    FTimer->Stop();
    UncountConnection();
    StatusCode = 404;
    ReasonPhrase = Application::ExceptionMessage(std::current_exception());
    EnterState(HttpState::Ready);
}

void THttpCli::CloseConnection()
{
    Socket->Close();
    SessionActive = false;
}

void THttpCli::HandleDnsLookupDone(TWSocket* Sender, uint16_t Error)
{
    if (!FExchange.LookupPending)
        return; // the request ended (its time ran out) before the answer came
    FExchange.LookupPending = false;
    NoteProgress();
    if (Error != 0) {
        if (State == HttpState::Aborting)
            return;
        ErrorCode = Error;
        StatusCode = 404;
        ReasonPhrase = "can't resolve hostname to IP address";
        HandleSessionClosed(Sender, Error);
        return;
    }

    // The first address until one of them has connected.
    ResolvedAddress = Socket->DnsResult();
    EnterState(HttpState::HostResolved);
    Socket->SetAddr(ResolvedAddress);
    Socket->SetPort(ServerPort);
    Socket->SetProto("tcp");
    try {
        // Straight to an https origin, TLS from the start; through a proxy it
        // starts inside the tunnel. Either way the certificate must name the
        // origin host. The socket forgets both at every close.
        if (FExchange.Route.Tls && !FExchange.Route.Proxied)
            Socket->SetTls(true);
        if (FExchange.Route.Tls)
            Socket->SetTlsHostName(BareHost(TargetHost));
        Socket->ConnectToAny(Socket->DnsResults());
    } catch (const ESocketException& E) {
        // A failure that Connect finds before any socket call (an empty port,
        // a port that names no service) carries no number: its settings were
        // the fault.
        FailConnect(Sender, E.ErrorCode != 0 ? E.ErrorCode : WsaError::InvalidArgument);
    } catch (...) {
        FailConnect(Sender, WsaError::InvalidArgument);
    }
}

void THttpCli::FailConnect(TWSocket* Sender, int Error)
{
    ErrorCode = Error;
    StatusCode = 404;
    ReasonPhrase = "can't connect: " + ErrorText(Error);
    Socket->Close();
    HandleSessionClosed(Sender, static_cast<uint16_t>(Error));
}

void THttpCli::HandleSessionConnected(TWSocket* Sender, uint16_t Error)
{
    NoteProgress();
    if (Error != 0) {
        ErrorCode = Error;
        StatusCode = 404;
        ReasonPhrase = ErrorText(Error);
        if (const int tried = Socket->AddressesTried(); tried > 1)
            ReasonPhrase = "can't connect: " + ReasonPhrase + "; " + std::to_string(tried) + " addresses tried";
        HandleSessionClosed(Sender, Error);
        return;
    }

    SessionActive = true;
    ResolvedAddress = Socket->Addr(); // the address that accepted
    if (FExchange.Route.Tunnel && FExchange.Connection.Tunnel.Phase() == THttpTunnel::TPhase::None) {
        // Connected to the proxy: the tunnel comes first.
        EnterState(HttpState::Connected);
        try {
            WriteTunnelRequest();
        } catch (const EHttpException& E) {
            FailRequest(E.Message, 0);
        } catch (...) {
            CloseConnection();
        }
        return;
    }
    // The handshake succeeded: the socket has verified the certificate.
    BeginExchange();
}

void THttpCli::BeginExchange()
{
    FExchange.Connection.Tunnel = {};
    FExchange.Connection.TlsUp = FExchange.Route.Tls;
    EnterState(HttpState::Connected);
    FireSessionConnected();
    LineHandler = &THttpCli::HandleHeaderLine;
    EnterState(HttpState::AwaitingHeader);
    const char* const version = KeepAlive ? "1.1" : "1.0";
    try {
        switch (RequestType) {
        case THttpRequest::Get:
            WriteRequestHeader("GET", version);
            break;
        case THttpRequest::Post:
            if (FExchange.PostAsGet) {
                WriteRequestHeader("GET", version);
                break;
            }
            WriteRequestHeader("POST", version);
            FireSendBegin();
            PostingData = true;
            SendNextPostChunk(Socket.get(), 0);
            break;
        case THttpRequest::Head:
            WriteRequestHeader("HEAD", version);
            break;
        default:
            break;
        }
    } catch (const EHttpException& E) {
        // A request refused for what it would send fails with the reason;
        // any other failure ends it as though the server had closed.
        if (E.Code == RefusedCode) {
            StatusCode = 404;
            ReasonPhrase = E.Message;
        }
        CloseConnection();
    } catch (...) {
        CloseConnection();
    }
}

void THttpCli::HandleDataAvailable(TWSocket* /*Sender*/, uint16_t Error)
{
    const int room = Receiver.Free();
    if (room <= 0)
        throw EHttpException("HTTP line too long", 4);
    const int n = ReceiveData(Receiver.Space(), room);
    if (RequestType == THttpRequest::NoRequest || n <= 0)
        return;
    NoteProgress();
    FExchange.AnswerBytes += n;
    Receiver.Commit(n);

    // An event whose handler raises (a status or length that is no number, a
    // user's handler) costs only that event: the lines behind it are already
    // here, and the peer may send nothing more but its close, so they are
    // handed on now and the first error is raised after them.
    std::exception_ptr firstError;
    for (;;) {
        const THttpReceiver::TEvent event = Receiver.Next(CurrentLine);
        if (event == THttpReceiver::TEvent::None)
            break;
        try {
            HandleReceived(event, Error);
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

void THttpCli::HandleReceived(THttpReceiver::TEvent Event, uint16_t Error)
{
    switch (Event) {
    case THttpReceiver::TEvent::Body:
        if (FExchange.Framing.SkipBody)
            break; // a relocation's body: read to its end, and dropped
        [[fallthrough]];
    case THttpReceiver::TEvent::HeaderLine:
    case THttpReceiver::TEvent::HeaderEnd:
    case THttpReceiver::TEvent::Headerless:
        if (LineHandler)
            (this->*LineHandler)();
        else
            PostSetReady();
        break;
    case THttpReceiver::TEvent::Line:
        if (FExchange.Connection.Tunnel.AwaitingAnswer())
            HandleTunnelLine();
        else if (OnLineReceived)
            Fire(OnLineReceived, this, Error);
        break;
    case THttpReceiver::TEvent::BodyEnd:
        // Only a body with an end of its own (a persistent connection's)
        // ends before the close; at the close, HandleSessionClosed ends it.
        HandleBodyEnd();
        break;
    case THttpReceiver::TEvent::Failed:
        FailRequest("HTTP response refused: " + CurrentLine, 0);
        break;
    case THttpReceiver::TEvent::None:
        break;
    }
}

void THttpCli::HandleSessionClosed(TWSocket* Sender, uint16_t Error)
{
    UncountConnection();
    if (KeepAlive) {
        if (RetryOnFreshConnection())
            return;
        if (FExchange.Framing.SkipBody && RelocationPending) {
            // The relocation's body was cut: its target is fetched all the same.
            RestartAfterRelocation(Sender, Error);
            return;
        }
        if (StatusCode < 400) {
            if (std::string failure = KeptCloseFailure(); !failure.empty()) {
                if (Error != 0)
                    ErrorCode = Error;
                StatusCode = 404;
                ReasonPhrase = std::move(failure);
            }
        }
    }
    if (FExchange.Connection.Tunnel.AwaitingAnswer() && StatusCode < 400) {
        StatusCode = 404;
        ReasonPhrase = THttpTunnel::ClosedBeforeOpen;
    }
    // A plain connection that breaks ends the request like an orderly close:
    // HTTP/1.0 has nothing else to end a document by. Over TLS the close is
    // authenticated, so a connection that ends without it (a close_notify
    // missing, a reset, a TLS error) may have been cut short by anyone on the
    // way; the document is then taken only when its declared length arrived.
    if (FExchange.Connection.TlsUp && Error != 0 && StatusCode < 400 && !ResponseComplete()) {
        ErrorCode = Error;
        StatusCode = 404;
        ReasonPhrase = "document cut short: " + ErrorText(Error);
    }
    FExchange.Connection = {};
    SessionActive = false;
    ++FSessionCloses;
    FTimer->Stop();
    // Nothing more arrives for this connection: the receive buffer goes
    // unless it holds the start of a line.
    Receiver.Release();
    EndDocument();
}

void THttpCli::EndDocument()
{
    try {
        if (BodyBlockCount > 0)
            FireDocEnd();
    } catch (...) {
        PostSetReady(); // a failing handler must not keep the request from ending
        throw;
    }
    PostSetReady();
}

void THttpCli::ArmTimer()
{
    NoteProgress();
    if (Timeout > 0)
        FTimer->Start(Timeout > INT_MAX / 1000 ? INT_MAX : Timeout * 1000);
    else
        FTimer->Stop();
}

void THttpCli::HandleTimer()
{
    if (State == HttpState::Ready || Timeout <= 0)
        return;
    const std::chrono::milliseconds limit(static_cast<int64_t>(Timeout) * 1000);
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                            - FLastProgress);
    if (idle < limit || FExchange.RestartPending) {
        // Progress came since the timer was armed (or the next connection is
        // about to start): wait for what is left of the limit.
        const int64_t wait = FExchange.RestartPending ? limit.count() : (limit - idle).count() + 1;
        FTimer->Start(static_cast<int>(std::min<int64_t>(wait, INT_MAX)));
        return;
    }
    FailRequest(ErrorText(WsaError::TimedOut), WsaError::TimedOut);
}

void THttpCli::FailRequest(const std::string& Reason, int32_t Error)
{
    FExchange.LookupPending = false; // an answer still on its way is dropped
    FExchange.ReusePending = false;
    if (Error != 0)
        ErrorCode = Error;
    StatusCode = 404;
    ReasonPhrase = Reason;
    RelocationPending = false;
    Receiver.Discard(); // nothing more of this response is handed on
    Socket->OnSessionClosed = [this](TWSocket* S, uint16_t E) { HandleSessionClosed(S, E); };
    const unsigned closes = FSessionCloses;
    Socket->Close();
    SessionActive = false;
    if (FSessionCloses == closes)
        HandleSessionClosed(Socket.get(), static_cast<uint16_t>(Error));
}

void THttpCli::WriteTunnelRequest()
{
    RefuseControlBytes("the target", TargetHost);
    const std::string request
        = THttpTunnel::Request({TargetHost, FExchange.Route.Origin.Port, Agent, ProxyUsername, ProxyPassword});
    FExchange.Connection = {};
    FExchange.Connection.Tunnel.Begin();
    Socket->Send(request.data(), static_cast<int>(request.size()));
}

void THttpCli::HandleTunnelLine()
{
    const THttpTunnel::TStep step = FExchange.Connection.Tunnel.TakeLine(CurrentLine, Receiver.Length() > 0);
    switch (step.Verdict) {
    case THttpTunnel::TVerdict::Undecided:
        return;
    case THttpTunnel::TVerdict::Refused:
        FailRequest(step.Reason, 0);
        if (step.Status >= 400) {
            StatusCode = step.Status;
            ReasonPhrase = step.StatusReason;
        }
        return;
    case THttpTunnel::TVerdict::Open:
        try {
            Socket->StartTls();
        } catch (...) {
            FailRequest("TLS could not be started in the tunnel: "
                            + Application::ExceptionMessage(std::current_exception()),
                        0);
        }
        return;
    }
}

bool THttpCli::ResponseComplete() const
{
    if (State != HttpState::AwaitingBody)
        return false; // the header itself was cut
    // Responses without a document end with their header.
    if (RequestType == THttpRequest::Head || StatusCode == 204 || StatusCode == 304
        || (StatusCode >= 100 && StatusCode < 200))
        return true;
    return FExchange.ResponseLength >= 0 && FExchange.BodyBytes >= FExchange.ResponseLength;
}
