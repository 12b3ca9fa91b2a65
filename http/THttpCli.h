// THttpCli: an event-driven HTTP client component that fetches one document
// at a time over its own TWSocket, on the thread that created it: HTTP/1.0
// with one connection per request, or (KeepAlive) HTTP/1.1 over persistent
// connections that components may share (THttpConnectionPool.h).
// This header holds the whole component: its settings, its run-time and
// internal fields, its states, its events and the operations of every concern;
// the operations live in one source file per concern:
//   THttpCli.cpp            construction, states, events, private messages
//   HttpLifecycle.cpp       request start, synchronous wait, relocation restart
//   HttpRequestWriter.cpp   request header and posted data
//   HttpResponseReader.cpp  response header lines and document data
//   HttpConnection.cpp      lookup, connect, receive glue, close and time limit
//   HttpKeepAlive.cpp       persistent connections: framing, keeping, reuse
// The protocol itself is pure functions and values with no I/O, which the
// component only applies: the route of a request (HttpRoute.h), the lines of
// its header (HttpRequestHeader.h), the cutting of received bytes into lines
// and body blocks (HttpReceiver.h), the meaning of status lines and header
// fields (HttpResponseText.h), the CONNECT tunnel (HttpTunnel.h) and the text
// rules of its target (document name, relocation targets, control bytes;
// HttpTarget.h). Where the component does more than, or otherwise than, its
// design: docs/http-departures.md.
//
// A URL whose scheme is https (any letter case) is fetched over TLS, port 443
// unless the URL names one, with the server's certificate verified and its
// host name checked by the socket; through a proxy, such a request first opens
// a tunnel with CONNECT and runs TLS inside it. Nothing can switch the
// verification off.
#pragma once

#include "EHttpException.h"
#include "HttpReceiver.h"
#include "HttpRoute.h"
#include "HttpTunnel.h"
#include "THttpConnectionPool.h"
#include "NotifyWindow.h"
#include "Streams.h"
#include "TWSocket.h"
#include "Timer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Request kinds, one byte. NoRequest is only the value before the first request.
enum class THttpRequest : uint8_t { NoRequest = 0, Get = 1, Post = 2, Head = 3 };

// States, one byte. Aborting is reserved: nothing enters it.
enum class HttpState : uint8_t {
    Ready = 0,
    NotConnected = 1,
    Connected = 2,
    ResolvingHost = 3,
    HostResolved = 4,
    AwaitingHeader = 5,
    AwaitingBody = 6,
    Aborting = 7,
};

class THttpCli {
public:
    // Event signatures; Sender is always the component that fires.
    using TNotifyEvent = std::function<void(THttpCli* Sender)>;
    using TOnCommand = std::function<void(THttpCli* Sender, std::string& S)>;
    using TDocDataEvent = std::function<void(THttpCli* Sender, const void* Buffer, int Len)>;
    using TCookieRcvdEvent = std::function<void(THttpCli* Sender, const std::string& Data, bool& Accept)>;
    using THttpRequestDone = std::function<void(THttpCli* Sender, THttpRequest RqType, uint16_t Error)>;
    using TLineReceivedEvent = std::function<void(THttpCli* Sender, uint16_t Error)>;

    // The private messages of the notification window (WM_USER + 1 to + 3).
    static constexpr unsigned RequestDoneMessage = 1025;
    static constexpr unsigned SetReadyMessage = 1026;
    static constexpr unsigned RestartMessage = 1027;
    // Begins a request on a kept connection, from the loop (persistent
    // connections only).
    static constexpr unsigned ReuseMessage = 1028;

    // Room for received bytes (the receiver's); a block of posted data is one
    // byte larger.
    static constexpr int ReceiveRoom = THttpReceiver::Room;
    static constexpr int BufferSize = 8193;

    // A buffer of BufferSize bytes that holds memory only while in use: made
    // at its first use, freed by Release. Thousands of components in flight
    // then cost what their requests use, not a full buffer each.
    class TRequestBuffer {
    public:
        char* data()
        {
            if (!Bytes)
                Bytes = std::make_unique_for_overwrite<char[]>(BufferSize);
            return Bytes.get();
        }
        char& operator[](size_t Index) { return data()[Index]; }
        static constexpr size_t size() { return BufferSize; }
        bool Held() const { return static_cast<bool>(Bytes); }
        void Release() { Bytes.reset(); }

    private:
        std::unique_ptr<char[]> Bytes;
    };

    // EHttpException code that StartRequest raises when a text that would go
    // on the wire holds a control byte (it could split the request). Found
    // only when a later header is written (a relocation's target, a setting a
    // handler changed), the same refusal ends the request as a local failure:
    // StatusCode 404 with the reason, ErrorCode 0.
    static constexpr uint16_t RefusedCode = HttpRefusedCode;

    THttpCli();
    virtual ~THttpCli();
    THttpCli(const THttpCli&) = delete;
    THttpCli& operator=(const THttpCli&) = delete;

    // ---- Settings, in declaration order ------------------------------------
    std::string URL;
    std::string Proxy;      // host or host:port; empty means a direct connection
    std::string ProxyPort = "80";
    std::string Sender;     // "From: "
    std::string Agent = "Mozilla/3.0 (compatible)";
    std::string Accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    std::string Reference;  // "Referer: "
    std::string Username;
    std::string Password;
    std::string ProxyUsername;
    std::string ProxyPassword;
    bool NoCache = false;
    double ModifiedSince = 0; // TDateTime: days since 30 Dec 1899; 0 sends no If-Modified-Since
    std::string Cookie;
    std::string ContentTypePost = "application/x-www-form-urlencoded";
    std::string ContentRangeBegin;
    std::string ContentRangeEnd;
    // Request header lines of the caller's, each "Name: value" (takes the
    // place of the component's line of that name, letters in any case, or
    // follows its lines), "Name:" (the component's line of that name is not
    // sent) or "Name;" (sent as "Name:", empty); every request sends them,
    // relocated ones too. A line in none of these forms, or with a control
    // byte, is refused like a text setting (RefusedCode). HttpRequestHeader.h.
    std::vector<std::string> ExtraHeaders;
    std::string AcceptRanges; // read-only to users: written by the response reader, cleared by the writer
    bool MultiThreaded() const { return FMultiThreaded; }
    // Also sets the socket's own switch. A synchronous wait reads it once, when it begins.
    void SetMultiThreaded(bool Value);
    // Seconds a request may go without any progress (a lookup answer, the
    // connect, arriving data, drained send data) before it fails like a
    // connect that timed out (ErrorCode 10060, StatusCode 404); 0: no limit.
    int Timeout = 30;
    // Relocations one request follows; the next one fails the request.
    int MaxRelocations = 20;
    // Persistent connections: requests go out as HTTP/1.1, a response ends
    // by its Content-Length, its chunks or the close, and a connection whose
    // response ended cleanly is kept for the next request to the same origin.
    // Off (the default): HTTP/1.0, one connection per request, as it always was.
    bool KeepAlive = false;
    // Where kept connections wait, shared by the components of one thread
    // that hold the same pool; null: a pool of the component's own.
    std::shared_ptr<THttpConnectionPool> ConnectionPool;
    // "Accept-Encoding: ", sent after Accept; empty (the default) sends none.
    // The body is still handed on as it comes: decoding it is the user's.
    std::string AcceptEncoding;

    // ---- Events, in declaration order --------------------------------------
    TNotifyEvent OnTrace; // kept for the settings; nothing fires it
    TNotifyEvent OnSessionConnected;
    TNotifyEvent OnHeaderData;
    TOnCommand OnCommand;
    TNotifyEvent OnHeaderBegin;
    TNotifyEvent OnHeaderEnd;
    TNotifyEvent OnRequestHeaderBegin;
    TNotifyEvent OnRequestHeaderEnd;
    TNotifyEvent OnDocBegin;
    TDocDataEvent OnDocData;
    TNotifyEvent OnDocEnd;
    TNotifyEvent OnSendBegin;
    TDocDataEvent OnSendData;
    TNotifyEvent OnSendEnd;
    TNotifyEvent OnStateChange;
    THttpRequestDone OnRequestDone;
    TNotifyEvent OnLocationChange;
    TCookieRcvdEvent OnCookie;
    TLineReceivedEvent OnLineReceived; // lines that arrive outside the header and body states

    // ---- Run-time fields (readable; the two streams also writable) ---------
    HttpState State = HttpState::Ready; // written only by EnterState after construction
    THttpRequest RequestType = THttpRequest::NoRequest;
    std::string CurrentUrl;
    std::string ServerHost;
    std::string ServerPort;
    std::string TargetHost;
    std::string RequestPath;
    std::string DocumentName;
    std::string ResolvedAddress; // the lookup's first address; once connected, the one that accepted
    bool SessionActive = false;
    // The running request goes over a connection kept from an earlier one
    // (known from OnSessionConnected on).
    bool ConnectionReused = false;
    int32_t StatusCode = 0;
    std::string ReasonPhrase;
    int32_t ContentLength = 0; // -1 from the start of a request until a content-length field arrives
    std::string ContentType;
    std::vector<std::string> ResponseHeader;
    std::vector<std::string> AuthenticateLines; // never cleared: grows over the component's life
    TStream* ResponseStream = nullptr; // lent by the caller, never freed here
    TStream* PostStream = nullptr;     // lent by the caller, never freed here
    int32_t ReceivedCount = 0;
    int32_t SentCount = 0;
    int32_t ErrorCode = 0; // OnRequestDone reports its low 16 bits

    // ---- Request operations ------------------------------------------------
    // Starts a request and returns once its connection has been started; the
    // end is signalled by OnRequestDone. EHttpException 1 (busy), 2 (nothing to post).
    void StartRequest(THttpRequest Kind);
    // StartRequest, then serves the message queue until the request is Ready
    // again; EHttpException with the status when it is 400 or more.
    void RequestAndWait(THttpRequest Kind);
    void Get();

protected:
    // A method of this component without arguments: what the receive path hands
    // each line or data block to.
    using TLineHandler = void (THttpCli::*)();

    // ---- The virtual operations, in their fixed order ----------------------
    virtual void SendRequestLine(const std::string& Line);
    virtual void StartConnection();
    virtual void CloseConnection();
    virtual void RestartAfterRelocation(TWSocket* Sender, uint16_t Error);
    virtual void FireCookie(const std::string& Data, bool& Accept);
    virtual void FireSessionConnected();
    virtual void FireRequestHeaderBegin();
    virtual void FireRequestHeaderEnd();
    virtual void FireHeaderBegin();
    virtual void FireHeaderEnd();
    virtual void FireDocBegin();
    virtual void FireDocData(const void* Buffer, int Len);
    virtual void FireDocEnd();
    virtual void FireSendBegin();
    virtual void FireSendData(const void* Buffer, int Len);
    virtual void FireSendEnd();

    // ---- States and private messages ---------------------------------------
    // The only writer of State: fires OnStateChange on a change, and entering
    // Ready posts RequestDoneMessage, so OnRequestDone follows one message later.
    void EnterState(HttpState NewState);
    void FireStateChange();
    void PostSetReady();
    void PostRequestDone();
    void NotifyWindowProc(unsigned Message);
    void HandleRequestDoneMessage();
    void HandleSetReadyMessage();
    void HandleRestartMessage();
    void HandleReuseMessage();

    // ---- Request writer ----------------------------------------------------
    void WriteRequestHeader(const std::string& Method, const std::string& Version);
    void SendNextPostChunk(TWSocket* Sender, uint16_t Error);

    // ---- Response reader ---------------------------------------------------
    void HandleHeaderLine();
    void HandleDocumentData();

    // ---- Connection handlers, bound to the socket's events -----------------
    void HandleDnsLookupDone(TWSocket* Sender, uint16_t Error);
    void HandleSessionConnected(TWSocket* Sender, uint16_t Error);
    void HandleDataAvailable(TWSocket* Sender, uint16_t Error);
    void HandleSessionClosed(TWSocket* Sender, uint16_t Error);

    // Calls an event's handler through a copy of it, so that the handler may
    // replace itself, or (from OnRequestDone, the last thing a request does)
    // destroy the component, while it runs.
    template <typename TEvent, typename... TArgs>
    static void Fire(const TEvent& Event, TArgs&&... Args)
    {
        const TEvent handler = Event;
        handler(std::forward<TArgs>(Args)...);
    }

    // Where the receive path takes its bytes from: the socket's Receive. A
    // seam, so that the receive path can be driven without a network.
    virtual int ReceiveData(void* Buffer, int Size);

    // ---- Internal fields ---------------------------------------------------
    std::unique_ptr<TWSocket> Socket;
    std::unique_ptr<TNotifyWindow> NotifyWindow;
    TMemoryStream RequestBuffer;                 // the request header being assembled
    // Memory only while posting: taken by the first block, freed after the last.
    TRequestBuffer SendBuffer;    // one block of posted data
    // Cuts what arrives into lines and body blocks, read as State expects
    // (EnterState tells it). Holds memory from the first received bytes of a
    // connection until its close (or, holding the start of a cut line, until
    // the next request).
    THttpReceiver Receiver;
    const int32_t& ReceiveLength = Receiver.Length(); // bytes awaiting division into lines
    std::string CurrentLine;  // the line or data block being handed to LineHandler
    int32_t HeaderLineCount = 0;
    int32_t BodyBlockCount = 0;
    bool PostingData = false;
    bool RelocationPending = false;
    TLineHandler LineHandler = nullptr; // never reset to unassigned once set

private:
    // The time limit: armed when a connection starts, stopped when it ends;
    // progress only notes the time, and the timer re-arms itself for what is left.
    void ArmTimer();
    void NoteProgress() { FLastProgress = std::chrono::steady_clock::now(); }
    void HandleTimer();
    // Ends the running request as a local failure: the fields say why (status
    // 404), nothing more of the response is read, and the connection closes.
    void FailRequest(const std::string& Reason, int32_t Error);
    // The response is over: OnDocEnd if a document came, and the request
    // goes Ready, even when that handler raises.
    void EndDocument();
    // Ends the request whose connect could not start, with the socket's number.
    void FailConnect(TWSocket* Sender, int Error);
    // Posts the RequestDoneMessage that ends the given request.
    void PostRequestDoneOf(uint64_t Request);
    void ApplyLocation(const std::string& Location);
    // Makes the route the running request's, and shows it in the run-time fields.
    void TakeRoute(const THttpRoute& Route);
    // The fields and route of a request being started, from URL and Proxy.
    void PrepareRoute();
    // Ends with Ready a request that failed before anything was under way.
    void EndUnstartedRequest();
    void CheckWireTexts() const;
    // ExtraHeaders as this request's header takes them: lines of credentials
    // (Authorization, Cookie) only for the origin the caller asked for.
    std::vector<std::string> ExtraHeadersForTarget() const;
    // Hands one event of the receiver on: header lines and body blocks to
    // LineHandler, other lines to the tunnel or OnLineReceived.
    void HandleReceived(THttpReceiver::TEvent Event, uint16_t Error);
    // The tunnel through the proxy for an https target (HttpTunnel.h): the
    // CONNECT request, and each line of the proxy's answer.
    void WriteTunnelRequest();
    void HandleTunnelLine();
    // Whether the response ended where it said it would: a TLS connection
    // that ends without its proper close is accepted only then.
    bool ResponseComplete() const;
    // The request goes out on the connection that is up: the header (and
    // the data of a POST).
    void BeginExchange();
    void BindSocket();

    // ---- Persistent connections (HttpKeepAlive.cpp) -------------------------
    // ConnectionPool, or the component's own (made at its first use).
    const std::shared_ptr<THttpConnectionPool>& Pool();
    // What a kept connection must match to carry this request.
    std::string ConnectionKey() const;
    // A kept connection for the running request, taken up; false when none.
    bool TakeKeptConnection();
    // A new connection is about to open: counted in the pool.
    void CountNewConnection();
    // The connection is gone: no longer counted.
    void UncountConnection();
    // The header of a response has ended: how its body ends, from the
    // request, the status and the fields. False when the framing is refused
    // (the request has failed).
    bool StartResponseBody();
    // The body ended where its framing said: the connection is kept or
    // closed, and the request ends (or moves on to its relocation).
    void HandleBodyEnd();
    // A kept connection that closed before any byte of the answer: a GET or
    // HEAD goes once more on a new connection. True when it does.
    bool RetryOnFreshConnection();
    // Why a persistent connection that closed ends the request as a failure
    // (an answer or a body cut short); empty when the close ends it cleanly.
    std::string KeptCloseFailure();
    // Reads one header field for the framing of a persistent connection.
    void NoteFramingField(const std::string& Name, const std::string& Value);
    // An interim 1xx answer's line, passed over; false for the response's own.
    bool PassOverInterim();

    bool FMultiThreaded = false;
    // False once the destructor has begun: a synchronous wait whose component
    // was destroyed by one of the events it served holds a copy and stops.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
    std::unique_ptr<TTimer> FTimer;
    std::chrono::steady_clock::time_point FLastProgress;
    unsigned FSessionCloses = 0;  // runs of HandleSessionClosed, to see whether a close ran it
    // Which request each queued RequestDoneMessage ends, so that a synchronous
    // wait ends with its own request's OnRequestDone, also when another
    // request was started and waited for inside one of its events.
    uint64_t FRequestSerial = 0;          // the request started last
    // One entry per RequestDoneMessage posted, in posting order: rarely more
    // than one, so a vector (an empty deque already costs half a kilobyte).
    std::vector<uint64_t> FDoneQueued;
    std::vector<uint64_t> FAwaited;       // requests that a synchronous wait waits for
    std::vector<uint64_t> FFinished;      // of those, the ones whose OnRequestDone has fired

    // What one connection of a request carries: taken up fresh whenever a
    // socket is connected for it or released, in one assignment.
    struct TConnectionState {
        bool TlsUp = false; // this connection carries verified TLS to the origin
        THttpTunnel Tunnel;
    };
    // What a response's header says about its body and its connection
    // (persistent connections only): taken up fresh with each header.
    struct TFraming {
        bool Interim = false;         // a 1xx answer that is passed over
        bool Http10 = false;          // the status line says HTTP/1.0
        bool CloseAsked = false;      // Connection: close
        bool KeepAliveAsked = false;  // Connection: keep-alive
        bool TransferCoded = false;   // a Transfer-Encoding field came
        bool Chunked = false;         // ... and chunked is its last coding
        int64_t Length = -1;          // Content-Length, -1: none
        bool LengthConflict = false;  // two Content-Length fields disagree
        bool Reusable = false;        // decided at the header's end
        bool SkipBody = false;        // a relocation's body, read and dropped
        THttpReceiver::TBodyEnd End = THttpReceiver::TBodyEnd::AtClose;
    };
    // The private state of one request, beyond its public fields: reset in one
    // assignment when a request starts, so nothing of an earlier one leaks in.
    struct TExchange {
        bool LookupPending = false;  // a lookup of ours is on its way; false drops its answer
        bool RestartPending = false; // a relocation's RestartMessage is queued
        int Relocations = 0;         // relocations of the running request
        int64_t PostStart = 0;       // where PostStream stood when the POST began: a 307 or 308 sends it again from there
        bool PostAsGet = false;      // the POST was moved by another status and goes on as a GET
        // The route of the running request: what CONNECT names, whether TLS
        // is spoken, and what a location is resolved against.
        THttpRoute Route;
        int64_t ResponseLength = -1; // content-length of the current response; -1: none
        int64_t BodyBytes = 0;       // document bytes of the current response
        TConnectionState Connection;
        TFraming Framing;
        int64_t AnswerBytes = 0;     // bytes received for this request on its connection
        bool ReusePending = false;   // ReuseMessage is queued for a kept connection
        bool FreshConnection = false; // the next connection is a new one, never a kept one
        bool StaleRetried = false;   // sent once more after a kept connection closed
        std::string ConnectionKey;   // what the connection in hand was opened for
        std::string FirstOrigin;     // scheme, host and port of the URL asked for
    };
    TExchange FExchange;
    // The pool that counts our open connection, if it does.
    std::shared_ptr<THttpConnectionPool> FCountedIn;
    std::shared_ptr<THttpConnectionPool> FOwnPool;
};
