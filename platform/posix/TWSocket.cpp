// TWSocket on non-blocking POSIX sockets and Qt's event loop. One TImpl holds
// a small state machine (Closed -> Connecting -> [Handshaking ->] Connected ->
// Closed) driven by socket notifiers; name lookups come from TNameLookup
// (threads that answer through the loop). What one connection holds is one
// TConnection, released in one assignment at its close. Every event is fired
// from one place per cause, and every notification checks first that it still
// belongs to the connection it was raised for.
//
// Received data goes through a read-ahead buffer: one large read takes what
// the system holds (up to ReadAheadSize), and Receive hands it out in the
// pieces its callers ask for, typically the HTTP client's 8 KiB. Whether more
// waits is then answered from the buffer, and the system is asked again only
// once the buffer is empty: a large download costs one read per buffer instead
// of a read and a look per piece.
//
// With TLS, a TTlsSession stands between the socket and the events: the socket
// moves ciphertext in and out, the session turns it into plaintext and back,
// and the read-ahead buffer holds plaintext, taken from the session in large
// pieces. Because the buffer and the session hold received bytes that the
// socket no longer shows as readable, the data path looks into them first and,
// where the loop would not wake for them, posts a look of its own.
#include "TWSocket.h"

#include "Application.h"
#include "AsciiText.h"
#include "NameLookup.h"
#include "SocketAddress.h"
#include "SocketErrors.h"
#include "SystemAddress.h"
#include "SystemErrors.h"
#include "TlsSession.h"

#include <QObject>
#include <QSocketNotifier>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Plaintext sealed per step of the send queue: the ciphertext buffer never
// holds more than about this much.
constexpr size_t TlsSendChunk = 64 * 1024;
// One read of received data (from plain TCP, or plaintext from TLS): large
// enough that a fast transfer costs few system calls, small enough to keep
// one per socket.
constexpr size_t ReadAheadSize = 256 * 1024;
// One read of ciphertext from the socket: a buffer's worth of plaintext and
// its records' overhead comes in about one call.
constexpr size_t TlsReceiveChunk = 256 * 1024;

// A file descriptor that closes with its owner.
class TDescriptor {
public:
    TDescriptor() = default;
    explicit TDescriptor(int fd) : Fd(fd) {}
    TDescriptor(TDescriptor&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    TDescriptor& operator=(TDescriptor&& other) noexcept
    {
        if (this != &other) {
            Close();
            Fd = std::exchange(other.Fd, -1);
        }
        return *this;
    }
    ~TDescriptor() { Close(); }

    int Get() const { return Fd; }
    bool Valid() const { return Fd >= 0; }

private:
    void Close()
    {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }

    int Fd = -1;
};

// ---- Addresses ------------------------------------------------------------

// A decimal port number, or a service name known for TCP ("http").
bool ParsePort(const std::string& text, uint16_t& port)
{
    if (ParsePortNumber(text, port))
        return true;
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

bool WouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Hands bytes offset.. of data to the socket as far as it takes them now.
// Returns 0 when all have gone (data is then emptied), EAGAIN when the socket
// is full, or the errno of a failed send.
int SendFrom(int fd, std::string& data, size_t& offset, int flags)
{
    while (offset < data.size()) {
        const ssize_t n = ::send(fd, data.data() + offset, data.size() - offset, flags | MSG_NOSIGNAL);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            return WouldBlock(err) ? EAGAIN : err;
        }
        offset += static_cast<size_t>(n);
    }
    data.clear();
    offset = 0;
    return 0;
}

} // namespace

void TWSocket::SetResolver(TResolver resolver) { TNameLookup::SetResolver(std::move(resolver)); }

// ---- The state machine ----------------------------------------------------

struct TWSocket::TImpl {
    enum class TState { Closed, Connecting, Handshaking, Connected };

    explicit TImpl(TWSocket* owner) : Owner(owner) {}
    ~TImpl()
    {
        // Neither the lookup nor the connection reports anything any more.
        Lookup.Cancel();
        ReleaseSocket();
    }

    TWSocket* Owner;
    // Expires with the socket: a handler may destroy the socket that called it.
    std::shared_ptr<char> Life = std::make_shared<char>();
    // Receiver of posted calls; destroying it drops the ones still queued.
    std::unique_ptr<QObject> Context = std::make_unique<QObject>();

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
    // released in one assignment (ReleaseSocket). Members die in reverse
    // order: the notifiers before the descriptors they watch.
    struct TConnection {
        TState State = TState::Closed;
        TDescriptor Fd;
        // While OnDataAvailable leaves data unread, arrivals are not reported
        // again until the next Receive; this epoll set then watches for the
        // peer's close.
        TDescriptor CloseWatch;
        std::unique_ptr<QSocketNotifier> ReadNotifier;
        std::unique_ptr<QSocketNotifier> WriteNotifier;
        std::unique_ptr<QSocketNotifier> CloseNotifier;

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

        // TLS, while a session runs.
        std::unique_ptr<TTlsSession> Tls;
        std::string CipherOut; // ciphertext the socket has not taken yet
        size_t CipherOffset = 0;
        bool InputEnded = false; // the socket's end has been handed to the session
    };

    TSettings Settings;
    std::string DnsResult;
    int LastError = 0;
    bool MultiThreaded = false;

    TConnection Conn;
    unsigned Connection = 0; // serial number of the current connection
    // The read-ahead buffer is made at the first read and kept for later
    // connections, so that a socket that connects again and again does not
    // allocate anew each time; so is the buffer of received ciphertext.
    std::unique_ptr<char[]> InBuffer;
    std::vector<char> CipherIn;
    // Receive calls so far, and those that failed: OnDataAvailable's run
    // looks at them to see what its handler did.
    unsigned Receives = 0;
    unsigned FailedReceives = 0;
    // LastErrorText's detail, valid while LastError is DetailError.
    int DetailError = 0;
    std::string Detail;

    TNameLookup Lookup{[this](int error, const std::string& address) { LookupDone(error, address); }};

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

        TIpAddress address;
        if (ParseIpAddress(hostName, address)) {
            DnsResult = IpAddressText(address);
            FireNested(&TWSocket::OnDnsLookupDone, 0);
            return;
        }
        try {
            Lookup.Start(hostName);
        } catch (const std::system_error& e) {
            const int error = WinsockErrorFromErrno(e.code().value());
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
        if (Conn.State != TState::Closed)
            throw ESocketException("Connect: socket already in use");
        if (Settings.Addr.empty())
            throw ESocketException("Connect: no Addr given");
        if (Settings.Port.empty())
            throw ESocketException("Connect: no Port given");
        if (!IsTcp(Settings.Proto))
            throw ESocketException("Connect: protocol '" + Settings.Proto + "' not supported");
        uint16_t port = 0;
        if (!ParsePort(Settings.Port, port))
            throw ESocketException("Connect: can't resolve port '" + Settings.Port + "'");

        TIpAddress ip;
        if (!ParseIpAddress(Settings.Addr, ip)) {
            // A name in Addr is resolved here and now; the HTTP client always
            // passes the address its own lookup found.
            std::string text;
            const int error = TNameLookup::Resolve(Settings.Addr, text);
            if (error != 0 || !ParseIpAddress(text, ip))
                Fail("Connect: can't resolve '" + Settings.Addr + "'", error != 0 ? error : WsaError::HostNotFound);
        }
        sockaddr_storage address;
        socklen_t length = 0;
        ToSockaddr(ip, port, address, length);

        // Set up before any socket exists, so that a failure here leaves nothing open.
        std::unique_ptr<TTlsSession> session;
        if (Settings.TlsWanted)
            session = NewTlsSession("Connect", Settings.TlsHostName.empty() ? Settings.Addr : Settings.TlsHostName);

        TDescriptor fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd.Valid())
            Fail("Connect: socket", WinsockErrorFromErrno(errno));
        int outcome = 0;
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            const int err = errno;
            // Refusals and time-outs are the connect's outcome, reported by
            // OnSessionConnected even when the system knows them at once
            // (as it does on loopback); anything else is a failed call.
            if (err == ECONNREFUSED || err == ETIMEDOUT || err == EHOSTUNREACH || err == ECONNRESET) {
                outcome = WinsockErrorFromErrno(err);
            } else if (err != EINPROGRESS && err != EINTR) {
                Fail("Connect: connect", WinsockErrorFromErrno(err)); // fd closes on the way out
            }
        }

        Conn.Fd = std::move(fd);
        Conn.State = TState::Connecting;
        Conn.Tls = std::move(session);
        const unsigned connection = ++Connection;
        Conn.ReadNotifier = std::make_unique<QSocketNotifier>(Conn.Fd.Get(), QSocketNotifier::Read);
        Conn.ReadNotifier->setEnabled(false);
        QObject::connect(Conn.ReadNotifier.get(), &QSocketNotifier::activated, [this] {
            if (Conn.State == TState::Handshaking) {
                Conn.ReadNotifier->setEnabled(false);
                HandshakeStep();
            } else {
                DataArrived(false, 0);
            }
        });
        Conn.WriteNotifier = std::make_unique<QSocketNotifier>(Conn.Fd.Get(), QSocketNotifier::Write);
        QObject::connect(Conn.WriteNotifier.get(), &QSocketNotifier::activated, [this] { Writable(); });
        if (outcome != 0) {
            Conn.WriteNotifier->setEnabled(false);
            QMetaObject::invokeMethod(
                Context.get(),
                [this, connection, outcome] {
                    if (IsCurrent(connection))
                        ConnectDone(outcome);
                },
                Qt::QueuedConnection);
        }
    }

    void Writable()
    {
        if (Conn.State == TState::Connecting) {
            int err = 0;
            socklen_t length = sizeof err;
            if (getsockopt(Conn.Fd.Get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0)
                err = errno;
            ConnectDone(WinsockErrorFromErrno(err));
            return;
        }
        if (Conn.State == TState::Handshaking) {
            if (const int error = FlushCipher()) {
                HandshakeFailed(error, {});
                return;
            }
            if (!CipherPending())
                Conn.WriteNotifier->setEnabled(false);
            return;
        }
        FlushSendQueue();
    }

    void ConnectDone(int error)
    {
        Conn.WriteNotifier->setEnabled(false);
        if (error != 0) {
            LastError = error;
            const unsigned connection = Connection;
            if (FireFromLoop(&TWSocket::OnSessionConnected, static_cast<uint16_t>(error)) && IsCurrent(connection))
                CloseAndReport(0);
            return;
        }
        WatchForClose();
        if (Conn.Tls) {
            Conn.State = TState::Handshaking;
            HandshakeStep();
            return;
        }
        Conn.State = TState::Connected;
        Conn.ReadNotifier->setEnabled(true);
        FireFromLoop(&TWSocket::OnSessionConnected, 0);
    }

    void WatchForClose()
    {
        // Without it, a peer's close is seen at the next Receive.
        TDescriptor watch(epoll_create1(EPOLL_CLOEXEC));
        if (!watch.Valid())
            return;
        epoll_event interest{};
        interest.events = EPOLLRDHUP;
        interest.data.fd = Conn.Fd.Get();
        if (epoll_ctl(watch.Get(), EPOLL_CTL_ADD, Conn.Fd.Get(), &interest) != 0)
            return;
        Conn.CloseWatch = std::move(watch);
        Conn.CloseNotifier = std::make_unique<QSocketNotifier>(Conn.CloseWatch.Get(), QSocketNotifier::Read);
        Conn.CloseNotifier->setEnabled(false);
        QObject::connect(Conn.CloseNotifier.get(), &QSocketNotifier::activated, [this] {
            int err = 0;
            socklen_t length = sizeof err;
            getsockopt(Conn.Fd.Get(), SOL_SOCKET, SO_ERROR, &err, &length);
            DataArrived(true, static_cast<uint16_t>(WinsockErrorFromErrno(err)));
        });
    }

    // -- receiving --

    // One run of OnDataAvailable: fired again while data waits and the
    // handler keeps reading. peerGone: the close watch saw the peer leave
    // while data waited unread; the run then ends with OnSessionClosed.
    void DataArrived(bool peerGone, uint16_t closeError)
    {
        if (Conn.State != TState::Connected)
            return; // a TLS handshake owns the notifiers
        const std::weak_ptr<char> life = Life;
        const unsigned connection = Connection;
        Conn.ReadNotifier->setEnabled(false);
        if (Conn.CloseNotifier)
            Conn.CloseNotifier->setEnabled(false);
        for (;;) {
            int error = 0;
            const int waiting = Waiting(error);
            if (waiting == 0) {
                // Every byte was offered; the peer has closed. The close watch
                // has already taken the socket's error, if there was one.
                CloseAndReport(peerGone ? closeError : 0);
                return;
            }
            if (waiting < 0) {
                if (error == 0) {
                    Conn.ReadNotifier->setEnabled(true);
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
                if (peerGone)
                    CloseAndReport(closeError);
                else if (Conn.CloseNotifier)
                    Conn.CloseNotifier->setEnabled(true);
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
        if (!InBuffer)
            InBuffer = std::make_unique_for_overwrite<char[]>(ReadAheadSize);
        if (Conn.Tls) {
            const int result = FillFromTls(error);
            FlushCipherLater();
            return result;
        }
        ssize_t n;
        do
            n = ::recv(Conn.Fd.Get(), InBuffer.get(), ReadAheadSize, 0);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            Conn.InEnd = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            Conn.InEnded = true;
            return 0;
        }
        if (!WouldBlock(errno))
            error = WinsockErrorFromErrno(errno);
        return -1;
    }

    // Plaintext from the session until the buffer is full or the session
    // needs more ciphertext than has arrived; ciphertext is pulled from the
    // socket only while the buffer is still empty, so that a fill never waits
    // on a read that finds nothing. An end or a failure met behind some data
    // is left for the next fill: the session keeps reporting it.
    int FillFromTls(int& error)
    {
        for (;;) {
            const int r = Conn.Tls->Read(InBuffer.get() + Conn.InEnd, static_cast<int>(ReadAheadSize - Conn.InEnd));
            if (r > 0) {
                Conn.InEnd += static_cast<size_t>(r);
                if (Conn.InEnd == ReadAheadSize)
                    return 1;
                continue;
            }
            if (r == 0) {
                Conn.InEnded = true; // close_notify
                return Conn.InEnd > 0 ? 1 : 0;
            }
            if (Conn.InEnd > 0)
                return 1;
            if (r == TTlsSession::Failed) {
                error = TlsFailed();
                return -1;
            }
            int err = 0;
            if (PullCipher(err) < 0) {
                if (!WouldBlock(err))
                    error = WinsockErrorFromErrno(err);
                return -1;
            }
        }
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
            std::memcpy(buffer, InBuffer.get() + Conn.InStart, n);
            Conn.InStart += n;
            result = static_cast<int>(n);
        }
        ++Receives;
        if (!Conn.InDataHandler) {
            // A read outside the event re-arms it: data still waiting, or
            // arriving later, is reported again.
            if (Conn.CloseNotifier)
                Conn.CloseNotifier->setEnabled(false);
            RearmReading();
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
    // bytes we hold, the socket's notifier for those still in the system. The
    // notifier stays off while the buffer holds data; the run that empties
    // it switches the notifier on.
    void RearmReading()
    {
        if (HoldsInput())
            PostRecheck();
        else
            Conn.ReadNotifier->setEnabled(true);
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

    // Takes the session's failure into LastError; returns its number.
    int TlsFailed()
    {
        SetFailure(Conn.Tls->Error(), Conn.Tls->ErrorText());
        return Conn.Tls->Error();
    }

    // One read of ciphertext into the session: > 0 bytes, 0 at the end of the
    // stream, -1 with err set (EAGAIN when nothing waits).
    ssize_t PullCipher(int& err)
    {
        if (Conn.InputEnded) {
            // The session has seen the end and still wants more: it never
            // says so, but a loop must not spin on it.
            err = ECONNRESET;
            return -1;
        }
        if (CipherIn.empty())
            CipherIn.resize(TlsReceiveChunk);
        ssize_t n;
        do
            n = ::recv(Conn.Fd.Get(), CipherIn.data(), CipherIn.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            err = errno;
        } else if (n == 0) {
            Conn.Tls->PutEndOfInput();
            Conn.InputEnded = true;
        } else {
            Conn.Tls->PutInput(CipherIn.data(), static_cast<size_t>(n));
        }
        return n;
    }

    bool CipherPending() const { return Conn.CipherOffset < Conn.CipherOut.size(); }

    // Hands the session's ciphertext to the socket as far as it takes it now;
    // the write notifier carries the rest. Returns 0, or the send's error.
    int FlushCipher()
    {
        Conn.Tls->TakeOutput(Conn.CipherOut);
        const int err = SendFrom(Conn.Fd.Get(), Conn.CipherOut, Conn.CipherOffset, 0);
        if (err == EAGAIN) {
            Conn.WriteNotifier->setEnabled(true);
            return 0;
        }
        return WinsockErrorFromErrno(err);
    }

    // For reads, which fire no events: a failed send is met again, and
    // reported, by the write notifier.
    void FlushCipherLater()
    {
        if (FlushCipher() != 0)
            Conn.WriteNotifier->setEnabled(true);
    }

    // A look of our own from the loop, for received bytes that the socket's
    // readiness no longer shows; at most one is queued at a time.
    void PostRecheck()
    {
        if (Conn.RecheckPosted || Conn.State != TState::Connected)
            return;
        Conn.RecheckPosted = true;
        const unsigned connection = Connection;
        QMetaObject::invokeMethod(
            Context.get(),
            [this, connection] {
                if (connection != Connection)
                    return; // a later connection: its own flag was reset at the close
                Conn.RecheckPosted = false;
                if (Conn.State == TState::Connected && !Conn.InDataHandler)
                    DataArrived(false, 0);
            },
            Qt::QueuedConnection);
    }

    // Moves the handshake on as far as the received bytes allow.
    void HandshakeStep()
    {
        for (;;) {
            const TTlsSession::TStep step = Conn.Tls->Handshake();
            const int sendError = FlushCipher(); // a failed handshake's alert goes out too, if it can
            if (step == TTlsSession::TStep::Failed) {
                HandshakeFailed(Conn.Tls->Error(), Conn.Tls->ErrorText());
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
                if (WouldBlock(err))
                    Conn.ReadNotifier->setEnabled(true);
                else
                    HandshakeFailed(WinsockErrorFromErrno(err), {});
                return;
            }
        }
    }

    void HandshakeDone()
    {
        Conn.State = TState::Connected;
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
        Conn.Tls = NewTlsSession("StartTls", Settings.TlsHostName);
        // Bytes read ahead behind the last ones handed out belong to TLS now,
        // as if the session had read them from the socket itself. A stream
        // end read ahead is not carried over: the socket reports it again.
        if (Buffered() > 0)
            Conn.Tls->PutInput(InBuffer.get() + Conn.InStart, Buffered());
        Conn.InStart = Conn.InEnd = 0;
        Conn.InEnded = false;
        Settings.TlsWanted = true;
        Conn.State = TState::Handshaking;
        Conn.ReadNotifier->setEnabled(false);
        if (Conn.CloseNotifier)
            Conn.CloseNotifier->setEnabled(false);
        // From the loop, so that the outcome is never reported inside this call.
        const unsigned connection = Connection;
        QMetaObject::invokeMethod(
            Context.get(),
            [this, connection] {
                if (IsCurrent(connection) && Conn.State == TState::Handshaking)
                    HandshakeStep();
            },
            Qt::QueuedConnection);
    }

    // Our close_notify, if the socket takes it at once: a close never waits.
    void SayGoodbye()
    {
        Conn.Tls->Shutdown();
        Conn.Tls->TakeOutput(Conn.CipherOut);
        SendFrom(Conn.Fd.Get(), Conn.CipherOut, Conn.CipherOffset, MSG_DONTWAIT);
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
        Conn.WriteNotifier->setEnabled(true); // sending starts, and OnDataSent comes, from the loop
    }

    void FlushSendQueue()
    {
        if (Conn.Tls) {
            // Seal the queue a chunk at a time, each only once the ciphertext
            // of the one before has gone.
            for (;;) {
                if (const int error = FlushCipher()) {
                    LastError = error;
                    CloseAndReport(static_cast<uint16_t>(error));
                    return;
                }
                if (CipherPending())
                    return;
                if (Conn.SendOffset >= Conn.SendQueue.size())
                    break;
                const size_t n = std::min(Conn.SendQueue.size() - Conn.SendOffset, TlsSendChunk);
                if (!Conn.Tls->Write(Conn.SendQueue.data() + Conn.SendOffset, n)) {
                    CloseAndReport(static_cast<uint16_t>(TlsFailed()));
                    return;
                }
                Conn.SendOffset += n;
            }
        }
        if (const int err = SendFrom(Conn.Fd.Get(), Conn.SendQueue, Conn.SendOffset, 0)) {
            if (err == EAGAIN)
                return;
            LastError = WinsockErrorFromErrno(err);
            CloseAndReport(static_cast<uint16_t>(LastError));
            return;
        }
        Conn.WriteNotifier->setEnabled(false);
        // The notifier also runs to send what the session produced by itself
        // (handshake, alerts); only a drained Send is reported.
        if (!Conn.DataSentDue)
            return;
        Conn.DataSentDue = false;
        FireFromLoop(&TWSocket::OnDataSent, 0);
    }

    // -- closing --

    // Frees the connection without any event. Settings are forgotten: the
    // next Connect needs them written again.
    void ReleaseSocket()
    {
        if (Conn.State == TState::Closed)
            return;
        if (Conn.Tls && Conn.State == TState::Connected)
            SayGoodbye();
        // Everything of the connection goes with it: the descriptors, the
        // queue, what was read ahead and not handed out, the TLS session.
        const TConnection ended = std::exchange(Conn, TConnection{});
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

const std::string& TWSocket::DnsResult() const { return Impl->DnsResult; }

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

void TWSocket::AddTrustedCaFile(const std::string& path) { TTlsSession::AddTrustedCaFile(path); }

void TWSocket::ClearTrustedCaFiles() { TTlsSession::ClearTrustedCaFiles(); }

// One pass of the loop. A terminate request met here is dispatched to the
// application, which ends its main loop once control returns there.
void TWSocket::PumpMessages() { Application::ProcessMessages(); }
