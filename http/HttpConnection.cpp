// Connection handling of THttpCli over its socket: the lookup, the connect
// (with TLS for an https origin, or the CONNECT tunnel through a proxy), the
// receive path that cuts lines or passes document blocks, the close, and the
// time limit that ends a request which stopped making progress.
#include "THttpCli.h"

#include "Application.h"
#include "AsciiText.h"
#include "HttpHelpers.h"
#include "HttpTarget.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

namespace {

constexpr int WsaTimedOut = 10060;
constexpr int WsaInvalidArgument = 10022;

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
    try {
        EnterState(HttpState::ResolvingHost);
    } catch (...) {
        EndUnstartedRequest();
        throw;
    }
    FExchange.LookupPending = true;
    ArmTimer();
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
        Socket->Connect();
    } catch (...) {
        int n = Socket->LastError();
        // A failure that Connect finds before any socket call (an empty port,
        // a port that names no service) leaves LastError as an earlier failure
        // left it; the socket's own failures carry their number in the text.
        if (!EndsWith(Application::ExceptionMessage(std::current_exception()), "(Error #" + std::to_string(n) + ")"))
            n = WsaInvalidArgument;
        ErrorCode = n;
        StatusCode = 404;
        ReasonPhrase = "can't connect: " + ErrorText(n);
        Socket->Close();
        HandleSessionClosed(Sender, static_cast<uint16_t>(n));
    }
}

void THttpCli::HandleSessionConnected(TWSocket* Sender, uint16_t Error)
{
    NoteProgress();
    if (Error != 0) {
        ErrorCode = Error;
        StatusCode = 404;
        ReasonPhrase = ErrorText(Error);
        HandleSessionClosed(Sender, Error);
        return;
    }

    SessionActive = true;
    if (FExchange.Route.Tunnel && FExchange.Connection.Tunnel == TTunnel::None) {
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
    FExchange.Connection.Tunnel = TTunnel::None;
    FExchange.Connection.TlsUp = FExchange.Route.Tls;
    EnterState(HttpState::Connected);
    FireSessionConnected();
    LineHandler = &THttpCli::HandleHeaderLine;
    EnterState(HttpState::AwaitingHeader);
    try {
        switch (RequestType) {
        case THttpRequest::Get:
            WriteRequestHeader("GET", "1.0");
            break;
        case THttpRequest::Post:
            if (FExchange.PostAsGet) {
                WriteRequestHeader("GET", "1.0");
                break;
            }
            WriteRequestHeader("POST", "1.0");
            FireSendBegin();
            PostingData = true;
            SendNextPostChunk(Socket.get(), 0);
            break;
        case THttpRequest::Head:
            WriteRequestHeader("HEAD", "1.0");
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
    const int room = ReceiveRoom - ReceiveLength;
    if (room <= 0)
        throw EHttpException("HTTP line too long", 4);
    const int n = ReceiveData(ReceiveBuffer.data() + ReceiveLength, room);
    if (RequestType == THttpRequest::NoRequest || n <= 0)
        return;
    NoteProgress();
    ReceiveBuffer[static_cast<size_t>(ReceiveLength + n)] = 0;
    ReceiveLength += n;

    if (State == HttpState::AwaitingBody) {
        // Document data go on as they came, zero bytes and line ends included.
        CurrentLine.assign(ReceiveBuffer.data(), static_cast<size_t>(ReceiveLength));
        if (LineHandler)
            (this->*LineHandler)();
        else
            PostSetReady();
        ReceiveLength = 0;
        return;
    }

    // A line whose handler raises (a status or length that is no number) costs
    // only that line: the lines behind it are already here, and the peer may
    // send nothing more but its close, so they are handed on now and the first
    // error is raised after them.
    std::exception_ptr firstError;
    while (ReceiveLength > 0) {
        char* data = ReceiveBuffer.data();
        // A zero byte ends the text the line search looks at.
        const auto* zero = static_cast<const char*>(std::memchr(data, 0, static_cast<size_t>(ReceiveLength)));
        const size_t searched = zero ? static_cast<size_t>(zero - data) : static_cast<size_t>(ReceiveLength);
        const auto* lf = static_cast<const char*>(std::memchr(data, '\n', searched));
        if (!lf)
            break; // the start of a line waits for the rest
        const auto p = static_cast<int>(lf - data) + 1; // bytes up to and including the LF
        FLineEndHadCR = p > 1 && data[p - 2] == '\r';
        CurrentLine.assign(data, static_cast<size_t>(p - (FLineEndHadCR ? 2 : 1)));
        ReceiveLength -= p;
        // The rest moves to the front together with the zero byte behind it.
        std::memmove(data, data + p, static_cast<size_t>(ReceiveLength) + 1);

        try {
            if (FExchange.Connection.Tunnel == TTunnel::AwaitingAnswer) {
                HandleTunnelLine();
            } else if (State == HttpState::AwaitingHeader || State == HttpState::AwaitingBody) {
                if (LineHandler)
                    (this->*LineHandler)();
                else
                    PostSetReady();
            } else if (OnLineReceived) {
                Fire(OnLineReceived, this, Error);
            }
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

void THttpCli::HandleSessionClosed(TWSocket* /*Sender*/, uint16_t Error)
{
    if (FExchange.Connection.Tunnel == TTunnel::AwaitingAnswer && StatusCode < 400) {
        StatusCode = 404;
        ReasonPhrase = "the proxy closed the connection before the tunnel was open";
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
    if (ReceiveLength == 0)
        ReceiveBuffer.Release();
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
    FailRequest(ErrorText(WsaTimedOut), WsaTimedOut);
}

void THttpCli::FailRequest(const std::string& Reason, int32_t Error)
{
    FExchange.LookupPending = false; // an answer still on its way is dropped
    if (Error != 0)
        ErrorCode = Error;
    StatusCode = 404;
    ReasonPhrase = Reason;
    RelocationPending = false;
    ReceiveLength = 0; // nothing more of this response is handed on
    Socket->OnSessionClosed = [this](TWSocket* S, uint16_t E) { HandleSessionClosed(S, E); };
    const unsigned closes = FSessionCloses;
    Socket->Close();
    SessionActive = false;
    if (FSessionCloses == closes)
        HandleSessionClosed(Socket.get(), static_cast<uint16_t>(Error));
}

void THttpCli::WriteTunnelRequest()
{
    if (HoldsControlByte(TargetHost))
        throw EHttpException("HTTP request refused: the target holds a control character", RefusedCode);
    const std::string authority = TargetHost + ":" + (FExchange.Route.Origin.Port.empty() ? "443" : FExchange.Route.Origin.Port);
    std::string request = "CONNECT " + authority + " HTTP/1.0\r\n";
    request += "Host: " + authority + "\r\n";
    if (!Agent.empty())
        request += "User-Agent: " + Agent + "\r\n";
    if (!ProxyUsername.empty())
        request += "Proxy-Authorization: Basic "
                   + EncodeText(EncodingMode::Base64Mode, ProxyUsername + ":" + ProxyPassword) + "\r\n";
    request += "\r\n";
    FExchange.Connection = {};
    FExchange.Connection.Tunnel = TTunnel::AwaitingAnswer;
    Socket->Send(request.data(), static_cast<int>(request.size()));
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
