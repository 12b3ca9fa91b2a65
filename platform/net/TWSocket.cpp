// TWSocket's rules, the same on every system: a small state machine (Closed ->
// Connecting -> [Handshaking ->] Connected -> Closed) over a TSocketBackEnd,
// which is the system's socket and its readiness reports; name lookups come
// from TNameLookup (threads that answer through the loop), and a connect to
// several addresses from TConnectRace, which hands the back end of the one
// that connected over to the socket. What one connection
// holds is one TConnection, released in one assignment at its close. Every
// event is fired from one place per cause, and every report from the loop
// checks first that it still belongs to the connection it was raised for.
//
// Received data goes through a read-ahead buffer: one large read takes what
// the system holds (up to TReadAheadPool::BufferSize), and Receive hands it
// out in the pieces its callers ask for, typically the HTTP client's 8 KiB.
// Whether more waits is then answered from the buffer, and the system is asked
// again only once the buffer is empty: a large download costs one read per
// buffer instead of a read and a look per piece. A socket holds a buffer only
// while bytes wait in it: it takes one from a small pool shared by all sockets
// (ReadAheadPool.h) when it reads, and gives it back when a run of data leaves
// it empty.
//
// With TLS, a TSocketTls (SocketTls.h) stands between the socket and the
// events: it moves ciphertext in and out, its session turns it into plaintext
// and back, and the read-ahead buffer holds plaintext, taken from the session
// in large pieces. Because the buffer and the session hold received bytes
// that the socket no longer shows as readable, the data path looks into them
// first and, where the loop would not wake for them, posts a look of its own.
#include "TWSocket.h"

#include "Application.h"
#include "AsciiText.h"
#include "ConnectRace.h"
#include "NameLookup.h"
#include "ReadAheadPool.h"
#include "SocketAddress.h"
#include "SocketBackEnd.h"
#include "SocketErrors.h"
#include "SocketTls.h"
#include "TlsHostName.h"
#include "TlsSession.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace {

// Work posted to the loop, to be done once the running call has returned.
enum TPosted : int {
    ConnectRefused = 1, // the connect's outcome, known inside Connect
    Recheck = 2,        // a look at received bytes the system no longer shows
    HandshakeNow = 3,   // StartTls's first step
};

// A decimal port number, or a service name known for TCP ("http").
bool ParsePort(const std::string& text, uint16_t& port)
{
    if (ParsePortNumber(text, port))
        return true;
    if (text.find_first_not_of("0123456789") == std::string::npos)
        return false; // digits, but no port number
    return TSocketBackEnd::LookupService(text, port);
}

// Refusals and time-outs are the connect's outcome, reported by
// OnSessionConnected even when the system knows them at once (as it does on
// loopback); anything else is a failed call.
bool IsConnectOutcome(int error)
{
    return error == WsaError::ConnectionRefused || error == WsaError::TimedOut
        || error == WsaError::HostUnreachable || error == WsaError::ConnectionReset;
}

} // namespace

void TWSocket::SetResolver(TResolver resolver)
{
    if (!resolver) {
        TNameLookup::SetResolver(nullptr);
        return;
    }
    TNameLookup::SetResolver([resolver = std::move(resolver)](const std::string& host, std::vector<std::string>& list) {
        std::string address;
        const int error = resolver(host, address);
        if (error == 0 && !address.empty())
            list.push_back(std::move(address));
        return error;
    });
}

void TWSocket::SetListResolver(TListResolver resolver) { TNameLookup::SetResolver(std::move(resolver)); }

// ---- The state machine ----------------------------------------------------

struct TWSocket::TImpl final : TSocketBackEnd::TEvents, TConnectRace::TOwner {
    enum class TState { Closed, Connecting, Handshaking, Connected };

    explicit TImpl(TWSocket* owner) : Owner(owner), Back(TSocketBackEnd::Create(*this)) {}
    ~TImpl()
    {
        // Neither the lookup nor the connection reports anything any more.
        Lookup.Cancel();
        ReleaseSocket();
    }

    TWSocket* Owner;
    // Expires with the socket: a handler may destroy the socket that called it.
    std::shared_ptr<char> Life = std::make_shared<char>();
    // The system's socket; its reports still queued die with it.
    std::unique_ptr<TSocketBackEnd> Back;

    // What the next Connect needs; written while closed, forgotten at every
    // close.
    struct TSettings {
        std::string Addr;
        std::string Port;
        std::string Proto = "tcp";
        bool TlsWanted = false;
        std::string TlsHostName;
    };

    // Everything that belongs to one connection, from Connect to its close,
    // released in one assignment (ReleaseSocket).
    struct TConnection {
        TState State = TState::Closed;
        int ConnectOutcome = 0; // a refusal that the system knew inside Connect
        uint16_t Port = 0;      // where it goes; kept TLS sessions are offered by it

        // The send queue: bytes before SendOffset have gone.
        std::string SendQueue;
        size_t SendOffset = 0;
        bool DataSentDue = false; // a Send waits for its OnDataSent

        // Read-ahead: bytes InStart..InEnd of the socket's InBuffer are
        // received and not yet handed out. InEnded: the stream's end (the
        // peer's FIN, or its close_notify) lies behind them.
        size_t InStart = 0;
        size_t InEnd = 0;
        bool InEnded = false;
        bool InDataHandler = false;
        bool RecheckPosted = false;
        // The peer has gone: what is still received is offered, then the
        // close is reported with this error word.
        bool PeerGone = false;
        uint16_t PeerCloseError = 0;

        // TLS, while a session runs.
        std::unique_ptr<TSocketTls> Tls;
        // ConnectToAny's attempts, until one has connected or all failed.
        std::unique_ptr<TConnectRace> Race;
    };

    TSettings Settings;
    std::vector<std::string> DnsResults;
    int LastError = 0;
    bool MultiThreaded = false;
    int AttemptDelay = 250;
    int AddressesTried = 0; // of the last connect, once it has failed

    TConnection Conn;
    unsigned Connection = 0; // serial number of the current connection
    // The read-ahead buffer, held only while it holds bytes (or a read is
    // under way): see DropEmptyReadAhead.
    TPooledBuffer InBuffer;
    // Receive calls so far, and those that failed: OnDataAvailable's run
    // looks at them to see what its handler did.
    unsigned Receives = 0;
    unsigned FailedReceives = 0;
    // LastErrorText's detail, valid while LastError is DetailError.
    int DetailError = 0;
    std::string Detail;

    TNameLookup Lookup{[this](int error, const std::vector<std::string>& addresses) { LookupDone(error, addresses); }};

    bool IsCurrent(unsigned connection) const { return connection == Connection && Conn.State != TState::Closed; }

    [[noreturn]] void Fail(const std::string& what, int error)
    {
        LastError = error;
        throw ESocketException(what + ": " + SocketErrorText(error) + " (Error #" + std::to_string(error) + ")", error);
    }

    void CheckClosed(const char* property) const
    {
        if (Conn.State != TState::Closed)
            throw ESocketException(std::string("Cannot change ") + property + " if not closed");
    }

    // -- the back end's reports --

    void ConnectDone(int error) override
    {
        if (Conn.State != TState::Connecting)
            return;
        if (error != 0) {
            LastError = error;
            AddressesTried = Conn.Race ? Conn.Race->Tried() : 1;
            const unsigned connection = Connection;
            if (FireFromLoop(&TWSocket::OnSessionConnected, static_cast<uint16_t>(error)) && IsCurrent(connection))
                CloseAndReport(0);
            return;
        }
        if (Conn.Tls) {
            Conn.State = TState::Handshaking;
            HandshakeStep();
            return;
        }
        Conn.State = TState::Connected;
        Back->WatchReading(true);
        const unsigned connection = Connection;
        if (!FireFromLoop(&TWSocket::OnSessionConnected, 0) || !IsCurrent(connection))
            return;
        // The peer's close may have come before the connect's report.
        if (Conn.PeerGone)
            PostRecheck();
    }

    void Readable() override
    {
        if (Conn.State == TState::Handshaking) {
            Back->WatchReading(false);
            HandshakeStep();
        } else {
            DataArrived();
        }
    }

    void Writable() override
    {
        if (Conn.State == TState::Handshaking) {
            if (const int error = Conn.Tls->Flush()) {
                HandshakeFailed(error, {});
                return;
            }
            if (!Conn.Tls->Pending())
                Back->StopWriting();
            return;
        }
        if (Conn.State == TState::Connected)
            FlushSendQueue();
    }

    void PeerClosed(int error) override
    {
        Conn.PeerGone = true;
        Conn.PeerCloseError = static_cast<uint16_t>(error);
        if (Conn.State == TState::Handshaking)
            HandshakeStep();
        else if (Conn.State == TState::Connected && !Conn.InDataHandler)
            DataArrived();
    }

    void Posted(unsigned connection, int what) override
    {
        if (!IsCurrent(connection))
            return; // a later connection: its own flags were reset at the close
        switch (what) {
        case ConnectRefused:
            ConnectDone(Conn.ConnectOutcome);
            break;
        case Recheck:
            Conn.RecheckPosted = false;
            if (Conn.State == TState::Connected && !Conn.InDataHandler)
                DataArrived();
            break;
        case HandshakeNow:
            if (Conn.State == TState::Handshaking)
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
        if (Conn.State != TState::Closed) {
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
        Application::Guarded([&] { handler(Owner, std::current_exception()); });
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
        DnsResults.clear();
        if (const int error = TSocketBackEnd::StartSocketService())
            throw ESocketException(hostName + ": can't start DNS lookup, error #" + std::to_string(error), error);

        TIpAddress address;
        if (ParseIpAddress(hostName, address)) {
            DnsResults = {IpAddressText(address)};
            FireNested(&TWSocket::OnDnsLookupDone, 0);
            return;
        }
        try {
            Lookup.Start(hostName);
        } catch (const std::system_error& e) {
            const int error = TSocketBackEnd::ThreadStartError(e);
            throw ESocketException(hostName + ": can't start DNS lookup, error #" + std::to_string(error), error);
        }
    }

    void LookupDone(int error, const std::vector<std::string>& addresses)
    {
        DnsResults = addresses;
        FireFromLoop(&TWSocket::OnDnsLookupDone, static_cast<uint16_t>(error));
    }

    // -- connect --

    // The checks of both connects, in the order Connect has always made
    // them; the port to connect to.
    uint16_t CheckConnect(const std::string& operation, bool needAddr)
    {
        if (Conn.State != TState::Closed)
            throw ESocketException(operation + ": socket already in use");
        if (needAddr && Settings.Addr.empty())
            throw ESocketException(operation + ": no Addr given");
        if (Settings.Port.empty())
            throw ESocketException(operation + ": no Port given");
        if (!SameAsciiText(Settings.Proto, "tcp"))
            throw ESocketException(operation + ": protocol '" + Settings.Proto + "' not supported");
        if (const int error = TSocketBackEnd::StartSocketService())
            Fail(operation + ": WSAStartup", error);
        uint16_t port = 0;
        if (!ParsePort(Settings.Port, port))
            throw ESocketException(operation + ": can't resolve port '" + Settings.Port + "'");
        AddressesTried = 0;
        return port;
    }

    // A name in Addr is resolved here and now, and one address taken: the
    // first IPv4 one, else the first IPv6 one, because servers on loopback
    // often listen on 127.0.0.1 only. The HTTP client always passes the
    // addresses its own lookup found, to ConnectToAny.
    TIpAddress ResolveAddr()
    {
        std::vector<std::string> texts;
        const int error = TNameLookup::Resolve(Settings.Addr, texts);
        TIpAddress picked;
        for (const std::string& text : texts) {
            TIpAddress ip;
            if (ParseIpAddress(text, ip) && (picked.Family == TIpAddress::TFamily::None
                                             || (picked.Family == TIpAddress::TFamily::V6
                                                 && ip.Family == TIpAddress::TFamily::V4)))
                picked = ip;
        }
        if (error != 0 || picked.Family == TIpAddress::TFamily::None)
            Fail("Connect: can't resolve '" + Settings.Addr + "'", error != 0 ? error : WsaError::HostNotFound);
        return picked;
    }

    void Connect()
    {
        const uint16_t port = CheckConnect("Connect", true);
        TIpAddress ip;
        if (!ParseIpAddress(Settings.Addr, ip))
            ip = ResolveAddr();

        // Set up before any socket exists, so that a failure here leaves nothing open.
        std::unique_ptr<TSocketTls> tls;
        if (Settings.TlsWanted)
            tls = NewTls("Connect", Settings.TlsHostName.empty() ? Settings.Addr : Settings.TlsHostName, port);

        const TSocketBackEnd::TOpened opened = Back->Open(ip, port);
        if (opened.Error != 0)
            Fail(std::string("Connect: ") + opened.Call, opened.Error);
        if (opened.ConnectError != 0 && !IsConnectOutcome(opened.ConnectError)) {
            Back->Close();
            Fail("Connect: connect", opened.ConnectError);
        }

        Conn.State = TState::Connecting;
        Conn.Port = port;
        Conn.Tls = std::move(tls);
        Conn.ConnectOutcome = opened.ConnectError;
        ++Connection;
        if (Conn.ConnectOutcome != 0)
            Back->Post(Connection, ConnectRefused);
    }

    void ConnectToAny(const std::vector<std::string>& addresses)
    {
        const uint16_t port = CheckConnect("ConnectToAny", false);
        if (addresses.empty())
            throw ESocketException("ConnectToAny: no address given");
        std::vector<TIpAddress> ips;
        for (const std::string& text : addresses) {
            TIpAddress ip;
            if (!ParseIpAddress(text, ip))
                throw ESocketException("ConnectToAny: '" + text + "' is no numeric address");
            ips.push_back(ip);
        }
        // Set up before any attempt starts, so that a failure here leaves
        // nothing open; it moves to the winner's back end.
        std::unique_ptr<TSocketTls> tls;
        if (Settings.TlsWanted) {
            const std::string& host = Settings.TlsHostName.empty() ? Settings.Addr : Settings.TlsHostName;
            if (host.empty())
                throw ESocketException("ConnectToAny: no TlsHostName given");
            tls = NewTls("ConnectToAny", host, port);
        }
        auto race = std::make_unique<TConnectRace>(*this, ips, port, AttemptDelay);
        Conn.State = TState::Connecting;
        Conn.Port = port;
        Conn.Tls = std::move(tls);
        Conn.Race = std::move(race);
        ++Connection;
        Conn.Race->Start();
    }

    // The race's reports, from an attempt's report: the rest of the connect
    // goes as after Connect.
    void RaceWon(std::unique_ptr<TSocketBackEnd> back, const TIpAddress& address) override
    {
        Back = std::move(back);
        Back->Retarget(*this);
        Settings.Addr = IpAddressText(address);
        if (Conn.Tls)
            Conn.Tls->UseBackEnd(*Back);
        Conn.Race.reset();
        ConnectDone(0);
    }

    void RaceLost(int error) override { ConnectDone(error); }

    // -- receiving --

    // One run of OnDataAvailable, after which the read-ahead buffer goes
    // back to the pool if the run has emptied it.
    void DataArrived()
    {
        const std::weak_ptr<char> life = Life;
        DataRun();
        if (!life.expired())
            DropEmptyReadAhead();
    }

    // A buffer with nothing in it is not kept between runs of data.
    void DropEmptyReadAhead()
    {
        if (Buffered() == 0) {
            Conn.InStart = Conn.InEnd = 0;
            InBuffer.Release();
        }
    }

    // Fires OnDataAvailable again while data waits and the handler keeps
    // reading. With the peer gone, the run ends with OnSessionClosed once
    // everything received has been offered.
    void DataRun()
    {
        if (Conn.State != TState::Connected)
            return; // a TLS handshake owns the reports
        const std::weak_ptr<char> life = Life;
        const unsigned connection = Connection;
        Back->WatchReading(false);
        Back->WatchClose(false);
        for (;;) {
            int error = 0;
            const int waiting = Waiting(error);
            if (waiting == 0) {
                // Every byte was offered; the peer has closed.
                if (ReportDrainedSend(connection))
                    CloseAndReport(Conn.PeerGone ? Conn.PeerCloseError : 0);
                return;
            }
            if (waiting < 0) {
                if (error == 0) {
                    // After the peer's close nothing more can come: the end it
                    // announced is the end, even if the read does not say so.
                    if (Conn.PeerGone) {
                        if (ReportDrainedSend(connection))
                            CloseAndReport(Conn.PeerCloseError);
                    } else
                        Back->WatchReading(true);
                    return;
                }
                CloseAndReport(static_cast<uint16_t>(error));
                return;
            }

            const unsigned receives = Receives;
            const unsigned failedReceives = FailedReceives;
            bool raised = false;
            if (const TSocketEvent handler = Owner->OnDataAvailable) {
                Conn.InDataHandler = true;
                try {
                    handler(Owner, 0);
                } catch (...) {
                    raised = true; // absorbed: the run ends and the data stays unread
                }
                if (life.expired())
                    return;
                Conn.InDataHandler = false;
            }
            if (!IsCurrent(connection) || Conn.State != TState::Connected)
                return; // closed, or TLS started, inside the handler

            if (Receives == receives) {
                // The handler left the data alone: like a fresh arrival, only
                // the next Receive, or the peer's close, brings the event back.
                if (Conn.PeerGone)
                    CloseAndReport(Conn.PeerCloseError);
                else
                    Back->WatchClose(true);
                return;
            }
            if (raised || FailedReceives != failedReceives) {
                RearmReading();
                return;
            }
        }
    }

    // What waits to be read: 1 data, 0 the peer's orderly end, -1 nothing
    // yet (error 0) or a failure (error set). Looks at the system only when
    // the read-ahead buffer is empty, and then reads rather than peeks.
    int Waiting(int& error)
    {
        if (Buffered() > 0)
            return 1;
        return Fill(error);
    }

    size_t Buffered() const { return Conn.InEnd - Conn.InStart; }

    // Refills the empty read-ahead buffer: 1 when it holds data now, 0 at the
    // end of the stream, -1 when nothing waits (error 0) or on a failure
    // (error set; for TLS also LastError and its detail).
    int Fill(int& error)
    {
        Conn.InStart = Conn.InEnd = 0;
        if (Conn.InEnded)
            return 0;
        if (Conn.Tls) {
            const int result = Conn.Tls->Fill(InBuffer.Get(), Conn.InEnd, Conn.InEnded, error);
            if (result != TSocketTls::SessionFailed)
                return result;
            error = TlsFailed();
            return -1;
        }
        int err = 0;
        const int n = Back->Receive(InBuffer.Get(), TReadAheadPool::BufferSize, err);
        if (n > 0) {
            Conn.InEnd = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            Conn.InEnded = true;
            return 0;
        }
        if (err != WsaError::WouldBlock)
            error = err;
        return -1;
    }

    int Receive(void* buffer, int size)
    {
        if (Conn.State != TState::Connected) {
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
            std::memcpy(buffer, InBuffer.Get() + Conn.InStart, n);
            Conn.InStart += n;
            result = static_cast<int>(n);
        }
        ++Receives;
        if (!Conn.InDataHandler) {
            // A read outside the event re-arms it: data still waiting, or
            // arriving later, is reported again.
            Back->WatchClose(false);
            RearmReading();
            DropEmptyReadAhead();
        }
        if (result < 0)
            ++FailedReceives;
        return result;
    }

    // Whether received bytes wait where the socket's readiness cannot show
    // them: in the read-ahead buffer (also just the stream's end), or inside
    // the TLS session.
    bool HoldsInput() const { return Buffered() > 0 || Conn.InEnded || (Conn.Tls && Conn.Tls->HasBufferedInput()); }

    // Brings OnDataAvailable back for whatever waits: a posted look for the
    // bytes we hold, or for the rest after the peer's close, the system's
    // report for those still in the system. Reading stays unwatched while the
    // buffer holds data; the run that empties it watches again.
    void RearmReading()
    {
        if (HoldsInput() || Conn.PeerGone)
            PostRecheck();
        else
            Back->WatchReading(true);
    }

    // A look of our own from the loop, for received bytes that the socket's
    // readiness no longer shows; at most one is queued at a time.
    void PostRecheck()
    {
        if (Conn.RecheckPosted || Conn.State != TState::Connected)
            return;
        Conn.RecheckPosted = true;
        Back->Post(Connection, Recheck);
    }

    // -- TLS --

    // The host is prepared here, once, for the session of any system: whether
    // it is an address is decided as for Addr.
    // Kept sessions are offered by host and port; in a tunnel the port is the
    // proxy's, the host still the one the certificate must name.
    std::unique_ptr<TSocketTls> NewTls(const char* operation, const std::string& host, uint16_t port)
    {
        try {
            return std::make_unique<TSocketTls>(*Back, TTlsHostName(host), port);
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

    // Takes the session's failure into LastError; returns its number.
    int TlsFailed()
    {
        SetFailure(Conn.Tls->Error(), Conn.Tls->ErrorText());
        return Conn.Tls->Error();
    }

    // Moves the handshake on as far as the received bytes allow.
    void HandshakeStep()
    {
        int error = 0;
        std::string detail;
        switch (Conn.Tls->Handshake(error, detail)) {
        case TSocketTls::THandshake::Done:
            HandshakeDone();
            break;
        case TSocketTls::THandshake::NeedInput:
            Back->WatchReading(true);
            break;
        case TSocketTls::THandshake::Failed:
            HandshakeFailed(error, detail);
            break;
        }
    }

    void HandshakeDone()
    {
        Conn.State = TState::Connected;
        Back->WatchReading(false);
        RearmReading(); // data may have come with the last handshake message
        FireFromLoop(&TWSocket::OnSessionConnected, 0);
    }

    // As a failed connect: the event with the error, then the socket closes itself.
    void HandshakeFailed(int error, const std::string& detail)
    {
        if (detail.empty())
            LastError = error;
        else
            SetFailure(error, detail);
        const unsigned connection = Connection;
        if (FireFromLoop(&TWSocket::OnSessionConnected, static_cast<uint16_t>(error)) && IsCurrent(connection))
            CloseAndReport(0);
    }

    void StartTls()
    {
        if (Conn.State != TState::Connected)
            throw ESocketException("StartTls: socket is not connected");
        if (Conn.Tls)
            throw ESocketException("StartTls: TLS already started");
        if (Settings.TlsHostName.empty())
            throw ESocketException("StartTls: no TlsHostName given");
        if (!Conn.SendQueue.empty() || Conn.DataSentDue)
            throw ESocketException("StartTls: data still being sent");
        Conn.Tls = NewTls("StartTls", Settings.TlsHostName, Conn.Port);
        // Bytes read ahead behind the last ones handed out belong to TLS now,
        // as if the session had read them from the socket itself. A stream
        // end read ahead is not carried over: the socket reports it again.
        if (Buffered() > 0)
            Conn.Tls->PutInput(InBuffer.Get() + Conn.InStart, Buffered());
        Conn.InStart = Conn.InEnd = 0;
        Conn.InEnded = false;
        InBuffer.Release();
        Settings.TlsWanted = true;
        Conn.State = TState::Handshaking;
        Back->WatchReading(false);
        Back->WatchClose(false);
        // From the loop, so that the outcome is never reported inside this call.
        Back->Post(Connection, HandshakeNow);
    }

    // -- sending --

    void Send(const void* data, int length)
    {
        if (Conn.State != TState::Connected)
            throw ESocketException("Send: socket is not connected");
        if (length < 0 || (length > 0 && !data))
            throw ESocketException("Send: invalid block");
        Conn.SendQueue.append(static_cast<const char*>(data), static_cast<size_t>(length));
        Conn.DataSentDue = true;
        Back->WantWriting(); // sending starts, and OnDataSent comes, from the loop
    }

    void FlushSendQueue()
    {
        if (Conn.Tls) {
            int error = 0;
            switch (Conn.Tls->Seal(Conn.SendQueue, Conn.SendOffset, error)) {
            case TSocketTls::TSeal::Sent:
                break; // the queue is emptied below
            case TSocketTls::TSeal::Waiting:
                return;
            case TSocketTls::TSeal::SendFailed:
                LastError = error;
                CloseAndReport(static_cast<uint16_t>(error));
                return;
            case TSocketTls::TSeal::SessionFailed:
                CloseAndReport(static_cast<uint16_t>(TlsFailed()));
                return;
            }
        }
        if (const int error = Back->SendFrom(Conn.SendQueue, Conn.SendOffset)) {
            if (error == WsaError::WouldBlock)
                return;
            LastError = error;
            CloseAndReport(static_cast<uint16_t>(LastError));
            return;
        }
        Back->StopWriting();
        // Writable also comes to send what the session produced by itself
        // (handshake, alerts); only a drained Send is reported.
        if (!Conn.DataSentDue)
            return;
        Conn.DataSentDue = false;
        FireFromLoop(&TWSocket::OnDataSent, 0);
    }

    // A TLS read also sends what the session still holds of ours, so the
    // last bytes of a Send can leave from a read, and the peer's answer and
    // close can come before the loop reports the socket writable again. The
    // Send whose bytes have all gone is reported before the close. False when
    // its handler destroyed the socket or ended the connection.
    bool ReportDrainedSend(unsigned connection)
    {
        if (!Conn.DataSentDue || Conn.SendOffset < Conn.SendQueue.size() || (Conn.Tls && Conn.Tls->Pending()))
            return true;
        Conn.DataSentDue = false;
        Conn.SendQueue.clear();
        Conn.SendOffset = 0;
        Back->StopWriting();
        return FireFromLoop(&TWSocket::OnDataSent, 0) && IsCurrent(connection) && Conn.State == TState::Connected;
    }

    // -- closing --

    // Frees the connection without any event. Settings are forgotten: the
    // next Connect needs them written again.
    void ReleaseSocket()
    {
        if (Conn.State == TState::Closed)
            return;
        if (Conn.Tls && Conn.State == TState::Connected)
            Conn.Tls->SayGoodbye();
        Back->Close();
        // Everything of the connection goes with it: the queue, what was read
        // ahead and not handed out, the TLS session.
        const TConnection ended = std::exchange(Conn, TConnection{});
        InBuffer.Release();
        Settings = TSettings{};
    }

    void CloseAndReport(uint16_t error)
    {
        ReleaseSocket();
        FireFromLoop(&TWSocket::OnSessionClosed, error);
    }

    void Close()
    {
        if (Conn.State == TState::Closed)
            return;
        ReleaseSocket();
        FireNested(&TWSocket::OnSessionClosed, 0);
    }
};

// ---- The public face --------------------------------------------------------

TWSocket::TWSocket() : Impl(std::make_unique<TImpl>(this)) {}

TWSocket::~TWSocket() = default;

const std::string& TWSocket::Addr() const { return Impl->Settings.Addr; }

void TWSocket::SetAddr(const std::string& value)
{
    Impl->CheckClosed("Addr");
    Impl->Settings.Addr = TrimBlanks(value);
}

const std::string& TWSocket::Port() const { return Impl->Settings.Port; }

void TWSocket::SetPort(const std::string& value)
{
    Impl->CheckClosed("Port");
    Impl->Settings.Port = value;
}

const std::string& TWSocket::Proto() const { return Impl->Settings.Proto; }

void TWSocket::SetProto(const std::string& value)
{
    Impl->CheckClosed("Proto");
    Impl->Settings.Proto = value;
}

const std::string& TWSocket::DnsResult() const
{
    static const std::string none;
    return Impl->DnsResults.empty() ? none : Impl->DnsResults.front();
}

const std::vector<std::string>& TWSocket::DnsResults() const { return Impl->DnsResults; }

int TWSocket::LastError() const { return Impl->LastError; }

std::string TWSocket::LastErrorText() const
{
    if (Impl->LastError == Impl->DetailError && !Impl->Detail.empty())
        return Impl->Detail;
    return SocketErrorText(Impl->LastError);
}

bool TWSocket::MultiThreaded() const { return Impl->MultiThreaded; }

// The socket has no waits of its own; the flag is kept for its owner.
void TWSocket::SetMultiThreaded(bool value) { Impl->MultiThreaded = value; }

void TWSocket::DnsLookup(const std::string& hostName) { Impl->DnsLookup(hostName); }

void TWSocket::Connect() { Impl->Connect(); }

void TWSocket::ConnectToAny(const std::vector<std::string>& addresses) { Impl->ConnectToAny(addresses); }

int TWSocket::AttemptDelay() const { return Impl->AttemptDelay; }

void TWSocket::SetAttemptDelay(int ms) { Impl->AttemptDelay = ms > 0 ? ms : 0; }

int TWSocket::AddressesTried() const { return Impl->AddressesTried; }

void TWSocket::Close() { Impl->Close(); }

int TWSocket::Receive(void* buffer, int size) { return Impl->Receive(buffer, size); }

void TWSocket::Send(const void* data, int length) { Impl->Send(data, length); }

bool TWSocket::Tls() const { return Impl->Settings.TlsWanted; }

void TWSocket::SetTls(bool value)
{
    Impl->CheckClosed("Tls");
    Impl->Settings.TlsWanted = value;
}

const std::string& TWSocket::TlsHostName() const { return Impl->Settings.TlsHostName; }

void TWSocket::SetTlsHostName(const std::string& value)
{
    if (Impl->Conn.Tls)
        throw ESocketException("Cannot change TlsHostName once TLS has started");
    Impl->Settings.TlsHostName = value;
}

void TWSocket::StartTls() { Impl->StartTls(); }

std::string TWSocket::TlsProtocol() const
{
    return Impl->Conn.Tls && Impl->Conn.State == TImpl::TState::Connected ? Impl->Conn.Tls->Protocol() : std::string();
}

bool TWSocket::TlsResumed() const
{
    return Impl->Conn.Tls && Impl->Conn.State == TImpl::TState::Connected && Impl->Conn.Tls->Resumed();
}

namespace {
std::atomic<unsigned> TrustChanges{0};
}

void TWSocket::AddTrustedCaFile(const std::string& path)
{
    ++TrustChanges; // a file that fails to load may still have changed the store
    TTlsSession::AddTrustedCaFile(path);
}

void TWSocket::ClearTrustedCaFiles()
{
    ++TrustChanges;
    TTlsSession::ClearTrustedCaFiles();
}

unsigned TWSocket::TrustSettings() { return TrustChanges.load(); }

// One pass of the loop. A terminate request met here is dispatched to the
// application, which ends its main loop once control returns there.
void TWSocket::PumpMessages() { Application::ProcessMessages(); }
