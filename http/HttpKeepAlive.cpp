// Persistent connections of THttpCli (the KeepAlive setting): how a response's
// body ends (its length, its chunks, none at all, or the close), whether its
// connection may carry the next request, keeping it in the pool and taking it
// up again, and the one retry of a request whose kept connection had been
// closed by its server meanwhile.
#include "THttpCli.h"

#include "AsciiText.h"
#include "HttpResponseText.h"

#include <string_view>

namespace {

// The comma-separated tokens of a field value, lower-cased and trimmed.
template <typename TVisit>
void ForEachToken(const std::string& Value, TVisit Visit)
{
    size_t start = 0;
    while (start <= Value.size()) {
        size_t end = Value.find(',', start);
        if (end == std::string::npos)
            end = Value.size();
        Visit(LowerAscii(TrimBlanks(std::string_view(Value).substr(start, end - start))));
        start = end + 1;
    }
}

// A Content-Length value: its digits, or -1 for anything else (a sign, a
// blank inside, a list, a number beyond 18 digits).
int64_t ReadLength(const std::string& Value)
{
    const std::string v = TrimBlanks(Value);
    if (v.empty() || v.size() > 18)
        return -1;
    int64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

const std::shared_ptr<THttpConnectionPool>& THttpCli::Pool()
{
    if (ConnectionPool)
        return ConnectionPool;
    if (!FOwnPool)
        FOwnPool = std::make_shared<THttpConnectionPool>();
    return FOwnPool;
}

std::string THttpCli::ConnectionKey() const
{
    // What the connection goes to and what was set up on it: a plain
    // request through a proxy can go over any connection to that proxy with
    // the same credentials, whatever its origin; a tunnel carries one target.
    const THttpRoute& route = FExchange.Route;
    std::string key = route.Tls ? "https " : "http ";
    key += ServerHost;
    key += ' ';
    key += ServerPort;
    if (route.Proxied) {
        key += " proxy ";
        key += ProxyUsername;
        key += ':';
        key += ProxyPassword;
    }
    if (route.Tunnel) {
        key += " tunnel ";
        key += TargetHost;
        key += ' ';
        key += route.Origin.Port;
    }
    // A TLS connection was verified against the authorities trusted then.
    if (route.Tls) {
        key += " trust ";
        key += std::to_string(TWSocket::TrustSettings());
    }
    return key;
}

void THttpCli::CountNewConnection()
{
    UncountConnection();
    FCountedIn = Pool();
    FCountedIn->Opening();
    FExchange.ConnectionKey = ConnectionKey();
    FExchange.AnswerBytes = 0;
}

void THttpCli::UncountConnection()
{
    if (FCountedIn) {
        FCountedIn->Closed();
        FCountedIn.reset();
    }
}

bool THttpCli::TakeKeptConnection()
{
    const std::string key = ConnectionKey();
    std::unique_ptr<TWSocket> kept = Pool()->Take(key);
    if (!kept)
        return false;
    UncountConnection();
    FCountedIn = Pool();
    FExchange.ConnectionKey = key;
    FExchange.AnswerBytes = 0;
    // The socket in hand is closed and none of its events is on the stack:
    // requests start from the caller or from our own messages.
    Socket = std::move(kept);
    Socket->SetMultiThreaded(FMultiThreaded);
    BindSocket();
    ConnectionReused = true;
    ResolvedAddress = Socket->Addr();
    ArmTimer();
    // The request goes out from the loop, as it does after a connect.
    FExchange.ReusePending = true;
    NotifyWindow->Post(ReuseMessage);
    return true;
}

void THttpCli::HandleReuseMessage()
{
    if (!FExchange.ReusePending)
        return; // the request ended meanwhile, or its connection closed
    FExchange.ReusePending = false;
    NoteProgress();
    SessionActive = true;
    BeginExchange();
}

void THttpCli::NoteFramingField(const std::string& Name, const std::string& Value)
{
    TFraming& framing = FExchange.Framing;
    if (Name == "connection") {
        ForEachToken(Value, [&](const std::string& token) {
            if (token == "close")
                framing.CloseAsked = true;
            else if (token == "keep-alive")
                framing.KeepAliveAsked = true;
        });
    } else if (Name == "transfer-encoding") {
        // The last coding decides: only a body whose last coding is chunked
        // ends by its chunks.
        framing.TransferCoded = true;
        ForEachToken(Value, [&](const std::string& token) {
            if (!token.empty())
                framing.Chunked = token == "chunked";
        });
    } else if (Name == "content-length") {
        const int64_t length = ReadLength(Value);
        if (length < 0 || (framing.Length >= 0 && framing.Length != length))
            framing.LengthConflict = true;
        else
            framing.Length = length;
    }
}

bool THttpCli::StartResponseBody()
{
    using TEnd = THttpReceiver::TBodyEnd;
    TFraming& framing = FExchange.Framing;
    const bool bodiless = RequestType == THttpRequest::Head || StatusCode == 204 || StatusCode == 304
                          || (StatusCode >= 100 && StatusCode < 200 && StatusCode != 101);
    bool reusable = !framing.CloseAsked && !(framing.Http10 && !framing.KeepAliveAsked);
    TEnd end = TEnd::AtClose;
    int64_t length = 0;
    if (bodiless) {
        end = TEnd::None;
    } else if (framing.TransferCoded) {
        // With a Content-Length beside it, someone on the way may read the
        // body by the other: it is read by its chunks, and the connection
        // carries nothing more.
        end = framing.Chunked ? TEnd::Chunked : TEnd::AtClose;
        if (framing.Length >= 0 || framing.LengthConflict)
            reusable = false;
    } else if (framing.LengthConflict) {
        FailRequest("HTTP response refused: its Content-Length values disagree or are no number", 0);
        return false;
    } else if (framing.Length >= 0) {
        end = TEnd::Length;
        length = framing.Length;
    }
    if (end == TEnd::AtClose || StatusCode == 101)
        reusable = false;
    framing.End = end;
    framing.Reusable = reusable;
    Receiver.StartBody(end, length);
    return true;
}

void THttpCli::HandleBodyEnd()
{
    if (!KeepAlive)
        return;
    TFraming& framing = FExchange.Framing;
    // Bytes behind the response's end are no answer to anything we asked:
    // the connection can carry nothing more. Neither can one whose request
    // is still being sent.
    const bool keep = framing.Reusable && SessionActive && FCountedIn && Receiver.Length() == 0 && !PostingData;
    FTimer->Stop();
    Receiver.Reset();
    if (keep) {
        std::shared_ptr<THttpConnectionPool> pool = std::move(FCountedIn);
        // The socket goes on living in the pool; its events, this one too,
        // are the pool's from here on.
        pool->Keep(FExchange.ConnectionKey, std::move(Socket));
        Socket = std::make_unique<TWSocket>();
        Socket->SetMultiThreaded(FMultiThreaded);
        BindSocket();
    } else {
        Socket->OnSessionClosed = nullptr;
        Socket->Close();
        Socket->OnSessionClosed = [this](TWSocket* S, uint16_t E) { HandleSessionClosed(S, E); };
        UncountConnection();
    }
    SessionActive = false;
    FExchange.Connection = {};
    if (RelocationPending && framing.SkipBody) {
        RestartAfterRelocation(Socket.get(), 0);
        return;
    }
    EndDocument();
}

bool THttpCli::RetryOnFreshConnection()
{
    // Only a close by the server (our own closes come with a failure set),
    // on a connection kept from before, before any byte of the answer.
    if (!ConnectionReused || FExchange.StaleRetried || FExchange.AnswerBytes > 0 || StatusCode >= 400)
        return false;
    // A POST may have done its work before the close: it is never sent twice.
    const bool idempotent = RequestType == THttpRequest::Get || RequestType == THttpRequest::Head
                            || (RequestType == THttpRequest::Post && FExchange.PostAsGet);
    if (!idempotent)
        return false;
    FExchange.StaleRetried = true;
    FExchange.FreshConnection = true;
    FExchange.ReusePending = false;
    FExchange.Connection = {};
    FExchange.Framing = {};
    ConnectionReused = false;
    SessionActive = false;
    PostingData = false;
    HeaderLineCount = 0;
    BodyBlockCount = 0;
    Receiver.Reset();
    FExchange.RestartPending = true;
    NotifyWindow->Post(RestartMessage);
    return true;
}

std::string THttpCli::KeptCloseFailure()
{
    // A close before any byte of an answer ends the request as it does over
    // HTTP/1.0: no status, which a caller reads as an empty reply. One
    // inside the header is a failure.
    if (State == HttpState::Connected || State == HttpState::AwaitingHeader)
        return FExchange.AnswerBytes == 0 ? std::string()
                                          : "the server closed the connection inside its answer's header";
    if (State != HttpState::AwaitingBody || Receiver.Mode() != THttpReceiver::TMode::Body
        || FExchange.Framing.End == THttpReceiver::TBodyEnd::AtClose || Receiver.BodyDone())
        return {};
    Receiver.Close();
    std::string text;
    for (THttpReceiver::TEvent event; (event = Receiver.Next(text)) != THttpReceiver::TEvent::None;)
        if (event == THttpReceiver::TEvent::Failed)
            return "document cut short: " + text;
    return {};
}

bool THttpCli::PassOverInterim()
{
    TFraming& framing = FExchange.Framing;
    if (HeaderLineCount == 0 && !framing.Interim) {
        framing = {};
        if (IsStatusLine(CurrentLine) && CurrentLine.size() >= 12) {
            const std::string_view code = std::string_view(CurrentLine).substr(9, 3);
            framing.Interim = code[0] == '1' && code != "101";
        }
    }
    if (!framing.Interim)
        return false;
    // An interim answer (100 Continue and its kind) says nothing about the
    // response: its lines are passed over up to its end.
    if (CurrentLine.empty())
        framing = {};
    return true;
}
