// TWSocket on WinSock, the model the component was designed on: a
// non-blocking socket whose events (FD_CONNECT, FD_READ, FD_WRITE, FD_CLOSE)
// WSAAsyncSelect posts to a message-only window of the socket's own. The
// state machine (Closed -> Connecting -> [Handshaking ->] Connected -> Closed)
// and its rules are those of the POSIX implementation; the differences lie in
// how the system reports readiness:
// - WinSock reports a readable socket once and again only after the next
//   recv, so "reading is armed" is a flag of ours; a notification that comes
//   while it is down is remembered and looked at when reading is armed again.
// - The peer's close is a notification of its own (FD_CLOSE), which may come
//   while received data still waits; the data is offered first, as on Linux.
// - Error numbers are the system's own (WSAGetLastError, the error word of a
//   notification, getaddrinfo's result): no mapping.
// Name lookups come from TNameLookup, whose answers come back through a
// message-only window too. Every notification checks first that it still belongs to
// the connection it was raised for; closing the socket removes the ones still
// queued for it.
//
// Received data goes through a read-ahead buffer, filled by one large recv and
// handed out in the pieces Receive asks for. With TLS, a TTlsSession stands
// between the socket and the events, as on Linux.
#include "TWSocket.h"

#include "Application.h"
#include "AsciiText.h"
#include "HiddenWindow.h"
#include "NameLookup.h"
#include "SocketAddress.h"
#include "SocketErrors.h"
#include "TlsSession.h"
#include "WinsockStart.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

namespace {

// The socket window's messages.
constexpr UINT SocketMessage = WM_USER + 1;     // WSAAsyncSelect's notifications
constexpr UINT ConnectionMessage = WM_USER + 3; // wParam: connection; lParam: what
// What a ConnectionMessage asks for.
constexpr LPARAM RefusedAtOnce = 1; // the connect's outcome, known inside Connect
constexpr LPARAM Recheck = 2;       // a look at received bytes the system no longer shows
constexpr LPARAM SendNow = 3;       // start sending what Send queued
constexpr LPARAM HandshakeNow = 4;  // StartTls's first step

constexpr size_t TlsSendChunk = 64 * 1024;
constexpr size_t ReadAheadSize = 256 * 1024;
constexpr size_t TlsReceiveChunk = 256 * 1024;

// ---- Addresses ------------------------------------------------------------

// A numeric address (SocketAddress.h: the same texts on every system), as a
// socket address with port 0.
bool ParseNumeric(const std::string& text, sockaddr_storage& address, int& length)
{
    TIpAddress ip;
    if (!ParseIpAddress(text, ip))
        return false;
    address = {};
    if (ip.Family == TIpAddress::TFamily::V4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, ip.Bytes.data(), 4);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, ip.Bytes.data(), 16);
        length = sizeof(sockaddr_in6);
    }
    return true;
}

void SetPortOf(sockaddr_storage& address, uint16_t port)
{
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
}

// A decimal port number, or a service name known for TCP ("http").
bool ParsePort(const std::string& text, uint16_t& port)
{
    if (ParsePortNumber(text, port))
        return true;
    if (text.find_first_not_of("0123456789") == std::string::npos)
        return false; // digits, but no port number
    if (const servent* service = getservbyname(text.c_str(), "tcp")) {
        port = ntohs(static_cast<uint16_t>(service->s_port));
        return true;
    }
    return false;
}

bool IsTcp(const std::string& proto)
{
    return proto.size() == 3 && (proto[0] | 0x20) == 't' && (proto[1] | 0x20) == 'c'
        && (proto[2] | 0x20) == 'p';
}

} // namespace

void TWSocket::SetResolver(TResolver resolver)
{
    TNameLookup::SetResolver(std::move(resolver));
}

// ---- The state machine ----------------------------------------------------

struct TWSocket::TImpl {
    enum class TState { Closed, Connecting, Handshaking, Connected };

    explicit TImpl(TWSocket* owner)
        : Owner(owner),
          Window([this](UINT message, WPARAM wParam, LPARAM lParam) { Dispatch(message, wParam, lParam); })
    {
    }
    ~TImpl()
    {
        // Neither the lookup nor the connection reports anything any more.
        Lookup.Cancel();
        ReleaseSocket();
    }

    TWSocket* Owner;
    // Expires with the socket: a handler may destroy the socket that called it.
    std::shared_ptr<char> Life = std::make_shared<char>();
    // Destroyed after everything above it is released (members go in reverse).
    THiddenWindow Window;

    std::string Addr;
    std::string Port;
    std::string Proto = "tcp";
    std::string DnsResult;
    int LastError = 0;
    bool MultiThreaded = false;

    TState State = TState::Closed;
    SOCKET Socket = INVALID_SOCKET;
    WPARAM Connection = 0; // serial number of the current connection
    int ConnectOutcome = 0; // a refusal that connect() knew at once
    std::string SendQueue;
    size_t SendOffset = 0;
    bool DataSentDue = false;
    bool SendPosted = false;
    // Reading armed: an FD_READ starts a run of OnDataAvailable. While it is
    // down (a run is going on, or the handler left data unread), an FD_READ
    // only sets ReadPending, and arming again looks at once.
    bool ReadArmed = false;
    bool ReadPending = false;
    // FD_CLOSE has come: what is still received is offered, then the close reported.
    bool PeerGone = false;
    uint16_t PeerCloseError = 0;
    // The handler left data unread: only a Receive, or the peer's close, brings the event back.
    bool LeftAlone = false;
    // Read-ahead: bytes InStart..InEnd of InBuffer are received and not yet
    // handed out; InEnded: the stream's end lies behind them.
    std::unique_ptr<char[]> InBuffer;
    size_t InStart = 0;
    size_t InEnd = 0;
    bool InEnded = false;
    bool InDataHandler = false;
    unsigned Receives = 0;
    unsigned FailedReceives = 0;

    bool TlsWanted = false;
    std::string TlsHostName;
    std::unique_ptr<TTlsSession> Tls;
    std::string CipherOut;
    size_t CipherOffset = 0;
    std::vector<char> CipherIn;
    bool InputEnded = false;
    bool WriteBlocked = false; // a send met WSAEWOULDBLOCK: FD_WRITE will follow
    bool RecheckPosted = false;
    int DetailError = 0;
    std::string Detail;

    // Answers come back through the loop (a message-only window of its own).
    TNameLookup Lookup{[this](int error, const std::string& address) { LookupDone(error, address); }};

    bool IsCurrent(WPARAM connection) const { return connection == Connection && State != TState::Closed; }

    [[noreturn]] void Fail(const std::string& what, int error)
    {
        LastError = error;
        throw ESocketException(what + ": " + SocketErrorText(error) + " (Error #" + std::to_string(error) + ")",
                               error);
    }

    void CheckClosed(const char* property) const
    {
        if (State != TState::Closed)
            throw ESocketException(std::string("Cannot change ") + property + " if not closed");
    }

    void PostToSelf(LPARAM what) { PostMessageW(Window.Handle(), ConnectionMessage, Connection, what); }

    // -- the window's messages --

    void Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
    {
        try {
            if (message == SocketMessage)
                SocketEvent(static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam),
                            static_cast<uint16_t>(WSAGETSELECTERROR(lParam)));
            else if (message == ConnectionMessage)
                ConnectionEvent(wParam, lParam);
        } catch (...) {
            // Handlers' exceptions are dealt with where they are fired; this
            // is for the socket's own failures (memory), which must not cross
            // the system's dispatcher.
            Application::HandleException();
        }
    }

    void SocketEvent(SOCKET socket, WORD event, uint16_t error)
    {
        if (socket != Socket || State == TState::Closed)
            return; // a notification of a socket closed since
        switch (event) {
        case FD_CONNECT:
            if (State == TState::Connecting)
                ConnectDone(error);
            break;
        case FD_WRITE:
            WriteBlocked = false;
            Writable();
            break;
        case FD_READ:
            if (State == TState::Handshaking) {
                HandshakeStep();
            } else if (ReadArmed) {
                DataArrived();
            } else {
                ReadPending = true;
            }
            break;
        case FD_CLOSE:
            PeerGone = true;
            PeerCloseError = error != 0 ? error : ResetSeenBySend();
            if (State == TState::Handshaking) {
                HandshakeStep();
            } else if (State == TState::Connected && !InDataHandler) {
                LeftAlone = false;
                DataArrived();
            }
            break;
        default:
            break;
        }
    }

    // Wine reports a reset that arrives while nothing is being read as an
    // orderly close (FD_CLOSE with 0, then recv 0); Windows gives the reset's
    // number with FD_CLOSE. A send of nothing meets the reset still, and
    // sends nothing on a connection that is merely half closed.
    uint16_t ResetSeenBySend()
    {
        if (::send(Socket, "", 0, 0) == 0)
            return 0;
        const int err = WSAGetLastError();
        return err == WSAEWOULDBLOCK ? 0 : static_cast<uint16_t>(err);
    }

    void ConnectionEvent(WPARAM connection, LPARAM what)
    {
        if (!IsCurrent(connection))
            return;
        switch (what) {
        case RefusedAtOnce:
            if (State == TState::Connecting)
                ConnectDone(ConnectOutcome);
            break;
        case Recheck:
            RecheckPosted = false;
            if (State == TState::Connected && !InDataHandler)
                DataArrived();
            break;
        case SendNow:
            SendPosted = false;
            if (State == TState::Connected && !WriteBlocked)
                FlushSendQueue();
            break;
        case HandshakeNow:
            if (State == TState::Handshaking)
                HandshakeStep();
            break;
        default:
            break;
        }
    }

    // -- firing events --

    // For events fired from the loop. An exception that escapes the handler
    // goes to OnBgException and aborts the open connection. Returns false when
    // the handler destroyed the socket.
    bool FireFromLoop(TSocketEvent TWSocket::*event, uint16_t error)
    {
        const std::weak_ptr<char> life = Life;
        const TSocketEvent handler = Owner->*event; // the handler may replace itself
        if (!handler)
            return true;
        try {
            handler(Owner, error);
            return !life.expired();
        } catch (...) {
            if (life.expired()) {
                Application::HandleException();
                return false;
            }
            ReportBgException();
        }
        if (life.expired())
            return false;
        if (State != TState::Closed) {
            ReleaseSocket();
            return FireFromLoop(&TWSocket::OnSessionClosed, 0);
        }
        return true;
    }

    // Call inside a catch block.
    void ReportBgException()
    {
        const TBgExceptionEvent handler = Owner->OnBgException;
        if (!handler) {
            Application::HandleException();
            return;
        }
        try {
            handler(Owner, std::current_exception());
        } catch (...) {
            Application::HandleException();
        }
    }

    // For events fired inside DnsLookup and Close: exceptions reach the caller.
    void FireNested(TSocketEvent TWSocket::*event, uint16_t error)
    {
        const TSocketEvent handler = Owner->*event;
        if (handler)
            handler(Owner, error);
    }

    // -- name lookup --

    void DnsLookup(const std::string& hostName)
    {
        if (hostName.empty())
            throw ESocketException("DNS lookup: invalid host name.");
        Lookup.Cancel();
        DnsResult.clear();
        if (const int error = StartWinsock())
            throw ESocketException(hostName + ": can't start DNS lookup, error #" + std::to_string(error), error);

        TIpAddress address;
        if (ParseIpAddress(hostName, address)) {
            DnsResult = IpAddressText(address);
            FireNested(&TWSocket::OnDnsLookupDone, 0);
            return;
        }
        try {
            Lookup.Start(hostName);
        } catch (const std::system_error&) {
            const int error = static_cast<int>(GetLastError());
            throw ESocketException(hostName + ": can't start DNS lookup, error #" + std::to_string(error), error);
        }
    }

    void LookupDone(int error, const std::string& address)
    {
        DnsResult = address;
        FireFromLoop(&TWSocket::OnDnsLookupDone, static_cast<uint16_t>(error));
    }

    // -- connect --

    void Connect()
    {
        if (State != TState::Closed)
            throw ESocketException("Connect: socket already in use");
        if (Addr.empty())
            throw ESocketException("Connect: no Addr given");
        if (Port.empty())
            throw ESocketException("Connect: no Port given");
        if (!IsTcp(Proto))
            throw ESocketException("Connect: protocol '" + Proto + "' not supported");
        if (const int error = StartWinsock())
            Fail("Connect: WSAStartup", error);
        uint16_t port = 0;
        if (!ParsePort(Port, port))
            throw ESocketException("Connect: can't resolve port '" + Port + "'");

        sockaddr_storage address;
        int length;
        if (!ParseNumeric(Addr, address, length)) {
            // A name in Addr is resolved here and now; the HTTP client always
            // passes the address its own lookup found.
            std::string text;
            const int error = TNameLookup::Resolve(Addr, text);
            if (error != 0 || !ParseNumeric(text, address, length))
                Fail("Connect: can't resolve '" + Addr + "'", error != 0 ? error : WsaError::HostNotFound);
        }
        SetPortOf(address, port);

        // Set up before any socket exists, so that a failure here leaves nothing open.
        std::unique_ptr<TTlsSession> session;
        if (TlsWanted)
            session = NewTlsSession("Connect", TlsHostName.empty() ? Addr : TlsHostName);

        const SOCKET socket = ::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (socket == INVALID_SOCKET)
            Fail("Connect: socket", WSAGetLastError());
        // Not inherited by the programs we start.
        SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        // Makes the socket non-blocking too.
        if (WSAAsyncSelect(socket, Window.Handle(), SocketMessage, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            const int error = WSAGetLastError();
            closesocket(socket);
            Fail("Connect: WSAAsyncSelect", error);
        }
        int outcome = 0;
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            const int error = WSAGetLastError();
            // Refusals and time-outs are the connect's outcome, reported by
            // OnSessionConnected even when the system knows them at once;
            // anything else is a failed call.
            if (error == WSAECONNREFUSED || error == WSAETIMEDOUT || error == WSAEHOSTUNREACH
                || error == WSAECONNRESET) {
                outcome = error;
            } else if (error != WSAEWOULDBLOCK) {
                closesocket(socket);
                Fail("Connect: connect", error);
            }
        }

        Socket = socket;
        State = TState::Connecting;
        Tls = std::move(session);
        ++Connection;
        ConnectOutcome = outcome;
        if (outcome != 0)
            PostToSelf(RefusedAtOnce);
    }

    void ConnectDone(int error)
    {
        if (error != 0) {
            LastError = error;
            const WPARAM connection = Connection;
            if (FireFromLoop(&TWSocket::OnSessionConnected, static_cast<uint16_t>(error)) && IsCurrent(connection))
                CloseAndReport(0);
            return;
        }
        if (Tls) {
            State = TState::Handshaking;
            HandshakeStep();
            return;
        }
        State = TState::Connected;
        ReadArmed = true;
        const WPARAM connection = Connection;
        if (!FireFromLoop(&TWSocket::OnSessionConnected, 0) || !IsCurrent(connection))
            return;
        // Data or the peer's close may have come before the connect's report.
        if (ReadPending || PeerGone)
            PostRecheck();
    }

    void Writable()
    {
        if (State == TState::Handshaking) {
            if (const int error = FlushCipher())
                HandshakeFailed(error, {});
            return;
        }
        if (State == TState::Connected)
            FlushSendQueue();
    }

    // -- receiving --

    // One run of OnDataAvailable: fired again while data waits and the
    // handler keeps reading. With the peer gone, the run ends with
    // OnSessionClosed once everything received has been offered.
    void DataArrived()
    {
        if (State != TState::Connected)
            return; // a TLS handshake owns the notifications
        const std::weak_ptr<char> life = Life;
        const WPARAM connection = Connection;
        ReadArmed = false;
        ReadPending = false;
        LeftAlone = false;
        for (;;) {
            int error = 0;
            const int waiting = Waiting(error);
            if (waiting == 0) {
                // Every byte was offered; the peer has closed.
                CloseAndReport(PeerGone ? PeerCloseError : 0);
                return;
            }
            if (waiting < 0) {
                if (error == 0) {
                    // After FD_CLOSE nothing more can come: the end it
                    // announced is the end, even if recv does not say so.
                    if (PeerGone)
                        CloseAndReport(PeerCloseError);
                    else
                        ArmReading();
                    return;
                }
                CloseAndReport(static_cast<uint16_t>(error));
                return;
            }

            const unsigned receives = Receives;
            const unsigned failedReceives = FailedReceives;
            bool raised = false;
            if (const TSocketEvent handler = Owner->OnDataAvailable) {
                InDataHandler = true;
                try {
                    handler(Owner, 0);
                } catch (...) {
                    raised = true; // absorbed: the run ends and the data stays unread
                }
                if (life.expired())
                    return;
                InDataHandler = false;
            }
            if (!IsCurrent(connection) || State != TState::Connected)
                return; // closed, or TLS started, inside the handler

            if (Receives == receives) {
                // The handler left the data alone: only the next Receive, or
                // the peer's close, brings the event back.
                if (PeerGone)
                    CloseAndReport(PeerCloseError);
                else
                    LeftAlone = true;
                return;
            }
            if (raised || FailedReceives != failedReceives) {
                RearmReading();
                return;
            }
        }
    }

    int Waiting(int& error)
    {
        if (Buffered() > 0)
            return 1;
        return Fill(error);
    }

    size_t Buffered() const { return InEnd - InStart; }

    // Refills the empty read-ahead buffer: 1 when it holds data now, 0 at the
    // end of the stream, -1 when nothing waits (error 0) or on a failure.
    int Fill(int& error)
    {
        InStart = InEnd = 0;
        if (InEnded)
            return 0;
        if (!InBuffer)
            InBuffer = std::make_unique_for_overwrite<char[]>(ReadAheadSize);
        if (Tls) {
            const int result = FillFromTls(error);
            FlushCipherLater();
            return result;
        }
        const int n = ::recv(Socket, InBuffer.get(), static_cast<int>(ReadAheadSize), 0);
        if (n > 0) {
            InEnd = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            InEnded = true;
            return 0;
        }
        const int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK)
            error = err;
        return -1;
    }

    int FillFromTls(int& error)
    {
        for (;;) {
            const int r = Tls->Read(InBuffer.get() + InEnd, static_cast<int>(ReadAheadSize - InEnd));
            if (r > 0) {
                InEnd += static_cast<size_t>(r);
                if (InEnd == ReadAheadSize)
                    return 1;
                continue;
            }
            if (r == 0) {
                InEnded = true; // close_notify
                return InEnd > 0 ? 1 : 0;
            }
            if (InEnd > 0)
                return 1;
            if (r == TTlsSession::Failed) {
                error = TlsFailed();
                return -1;
            }
            int err = 0;
            if (PullCipher(err) < 0) {
                if (err != WSAEWOULDBLOCK)
                    error = err;
                return -1;
            }
        }
    }

    int Receive(void* buffer, int size)
    {
        if (State != TState::Connected) {
            LastError = WsaError::NotConnected;
            return -1;
        }
        if (!buffer || size <= 0) {
            LastError = WsaError::InvalidArgument;
            return -1;
        }
        int result = 0;
        if (Buffered() == 0) {
            int error = 0;
            if (Fill(error) < 0) {
                LastError = error != 0 ? error : WsaError::WouldBlock;
                result = -1;
            }
        }
        if (Buffered() > 0) {
            const size_t n = std::min(Buffered(), static_cast<size_t>(size));
            std::memcpy(buffer, InBuffer.get() + InStart, n);
            InStart += n;
            result = static_cast<int>(n);
        }
        ++Receives;
        if (!InDataHandler) {
            // A read outside the event re-arms it: data still waiting, or
            // arriving later, is reported again.
            LeftAlone = false;
            RearmReading();
        }
        if (result < 0)
            ++FailedReceives;
        return result;
    }

    bool HoldsInput() const { return Buffered() > 0 || InEnded || (Tls && Tls->HasBufferedInput()); }

    // Brings OnDataAvailable back for whatever waits: a posted look for what
    // we hold or what the system announced while reading was down, the next
    // FD_READ for the rest.
    void RearmReading()
    {
        if (HoldsInput() || ReadPending || PeerGone)
            PostRecheck();
        else
            ArmReading();
    }

    void ArmReading()
    {
        ReadArmed = true;
        if (ReadPending)
            PostRecheck();
    }

    void PostRecheck()
    {
        if (RecheckPosted || State != TState::Connected)
            return;
        RecheckPosted = true;
        PostToSelf(Recheck);
    }

    // -- TLS --

    std::unique_ptr<TTlsSession> NewTlsSession(const char* operation, const std::string& host)
    {
        try {
            return std::make_unique<TTlsSession>(host);
        } catch (const ESocketException& e) {
            SetFailure(TlsErrSetup, SocketErrorText(TlsErrSetup) + " (" + e.Message + ")");
            throw ESocketException(std::string(operation) + ": " + e.Message, TlsErrSetup);
        }
    }

    void SetFailure(int error, const std::string& detail)
    {
        LastError = error;
        DetailError = error;
        Detail = detail;
    }

    int TlsFailed()
    {
        SetFailure(Tls->Error(), Tls->ErrorText());
        return Tls->Error();
    }

    // One read of ciphertext into the session: > 0 bytes, 0 at the end of the
    // stream, -1 with err set (WSAEWOULDBLOCK when nothing waits).
    int PullCipher(int& err)
    {
        if (InputEnded) {
            err = WSAECONNRESET;
            return -1;
        }
        if (CipherIn.empty())
            CipherIn.resize(TlsReceiveChunk);
        const int n = ::recv(Socket, CipherIn.data(), static_cast<int>(CipherIn.size()), 0);
        if (n < 0) {
            err = WSAGetLastError();
        } else if (n == 0) {
            Tls->PutEndOfInput();
            InputEnded = true;
        } else {
            Tls->PutInput(CipherIn.data(), static_cast<size_t>(n));
        }
        return n;
    }

    bool CipherPending() const { return CipherOffset < CipherOut.size(); }

    // Hands the session's ciphertext to the socket as far as it takes it now;
    // FD_WRITE carries the rest. Returns 0, or the send's error.
    int FlushCipher()
    {
        Tls->TakeOutput(CipherOut);
        while (CipherPending()) {
            const int n = ::send(Socket, CipherOut.data() + CipherOffset,
                                 static_cast<int>(std::min<size_t>(CipherOut.size() - CipherOffset, INT_MAX)), 0);
            if (n < 0) {
                const int err = WSAGetLastError();
                if (err == WSAEWOULDBLOCK) {
                    WriteBlocked = true;
                    return 0;
                }
                return err;
            }
            CipherOffset += static_cast<size_t>(n);
        }
        CipherOut.clear();
        CipherOffset = 0;
        return 0;
    }

    // For reads, which fire no events: a failed send is met again, and
    // reported, by the next send.
    void FlushCipherLater()
    {
        if (FlushCipher() != 0 && !SendPosted) {
            SendPosted = true;
            PostToSelf(SendNow);
        }
    }

    void HandshakeStep()
    {
        for (;;) {
            const TTlsSession::TStep step = Tls->Handshake();
            const int sendError = FlushCipher();
            if (step == TTlsSession::TStep::Failed) {
                HandshakeFailed(Tls->Error(), Tls->ErrorText());
                return;
            }
            if (sendError != 0) {
                HandshakeFailed(sendError, {});
                return;
            }
            if (step == TTlsSession::TStep::Done) {
                HandshakeDone();
                return;
            }
            int err = 0;
            if (PullCipher(err) < 0) {
                if (err != WSAEWOULDBLOCK)
                    HandshakeFailed(err, {});
                return; // the next FD_READ (or FD_CLOSE) goes on
            }
        }
    }

    void HandshakeDone()
    {
        State = TState::Connected;
        ReadArmed = false;
        RearmReading(); // data may have come with the last handshake message
        FireFromLoop(&TWSocket::OnSessionConnected, 0);
    }

    void HandshakeFailed(int error, const std::string& detail)
    {
        if (detail.empty())
            LastError = error;
        else
            SetFailure(error, detail);
        const WPARAM connection = Connection;
        if (FireFromLoop(&TWSocket::OnSessionConnected, static_cast<uint16_t>(error)) && IsCurrent(connection))
            CloseAndReport(0);
    }

    void StartTls()
    {
        if (State != TState::Connected)
            throw ESocketException("StartTls: socket is not connected");
        if (Tls)
            throw ESocketException("StartTls: TLS already started");
        if (TlsHostName.empty())
            throw ESocketException("StartTls: no TlsHostName given");
        if (!SendQueue.empty() || DataSentDue)
            throw ESocketException("StartTls: data still being sent");
        Tls = NewTlsSession("StartTls", TlsHostName);
        // Bytes read ahead behind the last ones handed out belong to TLS now.
        if (Buffered() > 0)
            Tls->PutInput(InBuffer.get() + InStart, Buffered());
        InStart = InEnd = 0;
        InEnded = false;
        TlsWanted = true;
        State = TState::Handshaking;
        ReadArmed = false;
        LeftAlone = false;
        // From the loop, so that the outcome is never reported inside this call.
        PostToSelf(HandshakeNow);
    }

    // Our close_notify, if the socket takes it at once: a close never waits.
    void SayGoodbye()
    {
        Tls->Shutdown();
        Tls->TakeOutput(CipherOut);
        while (CipherPending()) {
            const int n = ::send(Socket, CipherOut.data() + CipherOffset,
                                 static_cast<int>(std::min<size_t>(CipherOut.size() - CipherOffset, INT_MAX)), 0);
            if (n <= 0)
                return;
            CipherOffset += static_cast<size_t>(n);
        }
    }

    // -- sending --

    void Send(const void* data, int length)
    {
        if (State != TState::Connected)
            throw ESocketException("Send: socket is not connected");
        if (length < 0 || (length > 0 && !data))
            throw ESocketException("Send: invalid block");
        SendQueue.append(static_cast<const char*>(data), static_cast<size_t>(length));
        DataSentDue = true;
        // Sending starts, and OnDataSent comes, from the loop.
        if (!SendPosted && !WriteBlocked) {
            SendPosted = true;
            PostToSelf(SendNow);
        }
    }

    void FlushSendQueue()
    {
        if (Tls) {
            for (;;) {
                if (const int error = FlushCipher()) {
                    LastError = error;
                    CloseAndReport(static_cast<uint16_t>(error));
                    return;
                }
                if (CipherPending())
                    return;
                if (SendOffset >= SendQueue.size())
                    break;
                const size_t n = std::min(SendQueue.size() - SendOffset, TlsSendChunk);
                if (!Tls->Write(SendQueue.data() + SendOffset, n)) {
                    CloseAndReport(static_cast<uint16_t>(TlsFailed()));
                    return;
                }
                SendOffset += n;
            }
        }
        while (SendOffset < SendQueue.size()) {
            const int n = ::send(Socket, SendQueue.data() + SendOffset,
                                 static_cast<int>(std::min<size_t>(SendQueue.size() - SendOffset, INT_MAX)), 0);
            if (n < 0) {
                const int err = WSAGetLastError();
                if (err == WSAEWOULDBLOCK) {
                    WriteBlocked = true; // FD_WRITE comes when there is room again
                    return;
                }
                LastError = err;
                CloseAndReport(static_cast<uint16_t>(err));
                return;
            }
            SendOffset += static_cast<size_t>(n);
        }
        SendQueue.clear();
        SendOffset = 0;
        if (!DataSentDue)
            return;
        DataSentDue = false;
        FireFromLoop(&TWSocket::OnDataSent, 0);
    }

    // -- closing --

    // Frees the connection without any event. Settings are forgotten: the
    // next Connect needs them written again.
    void ReleaseSocket()
    {
        if (State == TState::Closed)
            return;
        if (Tls && State == TState::Connected)
            SayGoodbye();
        WSAAsyncSelect(Socket, Window.Handle(), 0, 0);
        closesocket(Socket);
        // The system may reuse the handle for the next socket: notifications
        // of this one still queued must not be taken for the next one's.
        MSG msg;
        while (PeekMessageW(&msg, Window.Handle(), SocketMessage, SocketMessage, PM_REMOVE)) {
        }
        Socket = INVALID_SOCKET;
        SendQueue.clear();
        SendOffset = 0;
        DataSentDue = false;
        SendPosted = false;
        WriteBlocked = false;
        ReadArmed = false;
        ReadPending = false;
        PeerGone = false;
        PeerCloseError = 0;
        LeftAlone = false;
        InStart = InEnd = 0;
        InEnded = false;
        InDataHandler = false;
        Tls.reset();
        CipherOut.clear();
        CipherOffset = 0;
        InputEnded = false;
        RecheckPosted = false;
        State = TState::Closed;
        Addr.clear();
        Port.clear();
        Proto = "tcp";
        TlsWanted = false;
        TlsHostName.clear();
    }

    void CloseAndReport(uint16_t error)
    {
        ReleaseSocket();
        FireFromLoop(&TWSocket::OnSessionClosed, error);
    }

    void Close()
    {
        if (State == TState::Closed)
            return;
        ReleaseSocket();
        FireNested(&TWSocket::OnSessionClosed, 0);
    }
};

// ---- The public face --------------------------------------------------------

TWSocket::TWSocket() : Impl(std::make_unique<TImpl>(this)) {}

TWSocket::~TWSocket() = default;

const std::string& TWSocket::Addr() const { return Impl->Addr; }

void TWSocket::SetAddr(const std::string& value)
{
    Impl->CheckClosed("Addr");
    Impl->Addr = TrimBlanks(value);
}

const std::string& TWSocket::Port() const { return Impl->Port; }

void TWSocket::SetPort(const std::string& value)
{
    Impl->CheckClosed("Port");
    Impl->Port = value;
}

const std::string& TWSocket::Proto() const { return Impl->Proto; }

void TWSocket::SetProto(const std::string& value)
{
    Impl->CheckClosed("Proto");
    Impl->Proto = value;
}

const std::string& TWSocket::DnsResult() const { return Impl->DnsResult; }

int TWSocket::LastError() const { return Impl->LastError; }

std::string TWSocket::LastErrorText() const
{
    if (Impl->LastError == Impl->DetailError && !Impl->Detail.empty())
        return Impl->Detail;
    return SocketErrorText(Impl->LastError);
}

bool TWSocket::MultiThreaded() const { return Impl->MultiThreaded; }

void TWSocket::SetMultiThreaded(bool value) { Impl->MultiThreaded = value; }

void TWSocket::DnsLookup(const std::string& hostName) { Impl->DnsLookup(hostName); }

void TWSocket::Connect() { Impl->Connect(); }

void TWSocket::Close() { Impl->Close(); }

int TWSocket::Receive(void* buffer, int size) { return Impl->Receive(buffer, size); }

void TWSocket::Send(const void* data, int length) { Impl->Send(data, length); }

bool TWSocket::Tls() const { return Impl->TlsWanted; }

void TWSocket::SetTls(bool value)
{
    Impl->CheckClosed("Tls");
    Impl->TlsWanted = value;
}

const std::string& TWSocket::TlsHostName() const { return Impl->TlsHostName; }

void TWSocket::SetTlsHostName(const std::string& value)
{
    if (Impl->Tls)
        throw ESocketException("Cannot change TlsHostName once TLS has started");
    Impl->TlsHostName = value;
}

void TWSocket::StartTls() { Impl->StartTls(); }

std::string TWSocket::TlsProtocol() const
{
    return Impl->Tls && Impl->State == TImpl::TState::Connected ? Impl->Tls->Protocol() : std::string();
}

void TWSocket::AddTrustedCaFile(const std::string& path) { TTlsSession::AddTrustedCaFile(path); }

void TWSocket::ClearTrustedCaFiles() { TTlsSession::ClearTrustedCaFiles(); }

// The socket's own message loop for its waits: every waiting message of the
// thread; a quit message is not dispatched, the application notes it.
void TWSocket::PumpMessages() { Application::ProcessMessages(); }
