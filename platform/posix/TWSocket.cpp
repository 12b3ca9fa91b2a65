// TWSocket on non-blocking POSIX sockets and Qt's event loop. One TImpl holds
// a small state machine (Closed -> Connecting -> [Handshaking ->] Connected ->
// Closed) driven by socket notifiers; name lookups run on a detached thread
// that posts its answer back through the loop. Every event is fired from one
// place per cause, and every notification checks first that it still belongs
// to the connection it was raised for.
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
#include "SocketErrors.h"
#include "SystemErrors.h"
#include "WSocketTls.h"

#include <QObject>
#include <QSocketNotifier>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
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

// ---- Addresses ------------------------------------------------------------

std::string AddressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

// A numeric IPv4 address in any form the system's parser takes ("127.1" too),
// or a numeric IPv6 address. Fills the socket address with port 0.
bool ParseNumeric(const std::string& text, sockaddr_storage& address, socklen_t& length)
{
    address = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_aton(text.c_str(), &v4->sin_addr) != 0) {
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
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
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc() && stop == end) {
        if (value > 65535)
            return false;
        port = static_cast<uint16_t>(value);
        return true;
    }
    if (const servent* service = getservbyname(text.c_str(), "tcp")) {
        port = ntohs(static_cast<uint16_t>(service->s_port));
        return true;
    }
    return false;
}

std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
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

// ---- Name lookups ---------------------------------------------------------

// The first IPv4 address of the name, else its first IPv6 address. IPv4 comes
// first because "localhost" often lists ::1 first while servers listen on
// 127.0.0.1 only.
int SystemResolve(const std::string& host, std::string& address)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0)
        return WinsockErrorFromLookup(rc, errno);
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = list; a && !pick; a = a->ai_next)
        if (a->ai_family == AF_INET)
            pick = a;
    for (const addrinfo* a = list; a && !pick; a = a->ai_next)
        if (a->ai_family == AF_INET6)
            pick = a;
    if (pick)
        address = AddressText(pick->ai_addr);
    freeaddrinfo(list);
    return pick ? 0 : WsaError::NoData;
}

std::mutex ResolverLock;
TWSocket::TResolver CustomResolver;

TWSocket::TResolver CurrentResolver()
{
    std::lock_guard<std::mutex> guard(ResolverLock);
    if (CustomResolver)
        return CustomResolver;
    return SystemResolve;
}

// One lookup in flight. The thread writes the answer and posts it to Target;
// cancelling clears Target under the same lock, so once a socket has cancelled
// its lookup the thread never touches the socket again.
struct TLookupJob {
    std::mutex Lock;
    QObject* Target = nullptr;
    int Error = 0;
    std::string Address;
};

// Lookup threads are detached so that neither a slow name server nor a
// destroyed socket ever blocks the loop. At exit we give the ones still
// running a bounded moment to finish, so none is cut off while it holds memory.
struct TLookupThreads {
    std::mutex Lock;
    std::condition_variable Idle;
    int Running = 0;
};

TLookupThreads& LookupThreads()
{
    static auto* threads = new TLookupThreads; // outlives every detached thread
    return *threads;
}

struct TLookupExitWait {
    ~TLookupExitWait()
    {
        TLookupThreads& threads = LookupThreads();
        std::unique_lock<std::mutex> lock(threads.Lock);
        threads.Idle.wait_for(lock, std::chrono::seconds(2), [&] { return threads.Running == 0; });
    }
} lookupExitWait;

} // namespace

void TWSocket::SetResolver(TResolver resolver)
{
    std::lock_guard<std::mutex> guard(ResolverLock);
    CustomResolver = std::move(resolver);
}

// ---- The state machine ----------------------------------------------------

struct TWSocket::TImpl {
    enum class TState { Closed, Connecting, Handshaking, Connected };

    explicit TImpl(TWSocket* owner) : Owner(owner) {}
    ~TImpl()
    {
        // Neither the lookup nor the connection reports anything any more.
        CancelLookup();
        ReleaseSocket();
    }

    TWSocket* Owner;
    // Expires with the socket: a handler may destroy the socket that called it.
    std::shared_ptr<char> Life = std::make_shared<char>();
    // Receiver of posted calls; destroying it drops the ones still queued.
    std::unique_ptr<QObject> Context = std::make_unique<QObject>();

    std::string Addr;
    std::string Port;
    std::string Proto = "tcp";
    std::string DnsResult;
    int LastError = 0;
    bool MultiThreaded = false;

    TState State = TState::Closed;
    int Fd = -1;
    unsigned Connection = 0; // serial number of the current connection
    std::unique_ptr<QSocketNotifier> ReadNotifier;
    std::unique_ptr<QSocketNotifier> WriteNotifier;
    // While OnDataAvailable leaves data unread, arrivals are not reported again
    // until the next Receive; this epoll set then watches for the peer's close.
    int CloseWatch = -1;
    std::unique_ptr<QSocketNotifier> CloseNotifier;
    std::string SendQueue;
    size_t SendOffset = 0;
    // Read-ahead: bytes InStart..InEnd of InBuffer are received and not yet
    // handed out. InEnded: the stream's end (the peer's FIN, or its
    // close_notify) lies behind them. The buffer is made at the first read
    // and kept for later connections, so that a socket that connects again
    // and again does not allocate anew each time.
    std::unique_ptr<char[]> InBuffer;
    size_t InStart = 0;
    size_t InEnd = 0;
    bool InEnded = false;
    bool DataSentDue = false; // a Send waits for its OnDataSent
    bool InDataHandler = false;
    unsigned Receives = 0;
    unsigned FailedReceives = 0;

    // TLS settings, and the session while one runs.
    bool TlsWanted = false;
    std::string TlsHostName;
    std::unique_ptr<TTlsSession> Tls;
    std::string CipherOut; // ciphertext the socket has not taken yet
    size_t CipherOffset = 0;
    std::vector<char> CipherIn;
    bool InputEnded = false; // the socket's end has been handed to the session
    bool RecheckPosted = false;
    // LastErrorText's detail, valid while LastError is DetailError.
    int DetailError = 0;
    std::string Detail;

    std::shared_ptr<TLookupJob> Lookup;

    bool IsCurrent(unsigned connection) const { return connection == Connection && State != TState::Closed; }

    [[noreturn]] void Fail(const std::string& what, int error)
    {
        LastError = error;
        throw ESocketException(what + ": " + SocketErrorText(error) + " (Error #" + std::to_string(error) + ")", error);
    }

    void CheckClosed(const char* property) const
    {
        if (State != TState::Closed)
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
        CancelLookup();
        DnsResult.clear();

        sockaddr_storage address;
        socklen_t length;
        if (ParseNumeric(hostName, address, length)) {
            DnsResult = AddressText(reinterpret_cast<const sockaddr*>(&address));
            FireNested(&TWSocket::OnDnsLookupDone, 0);
            return;
        }

        auto job = std::make_shared<TLookupJob>();
        job->Target = Context.get();
        TLookupThreads& threads = LookupThreads();
        {
            std::lock_guard<std::mutex> guard(threads.Lock);
            ++threads.Running;
        }
        try {
            std::thread(RunLookup, job, CurrentResolver(), hostName, this).detach();
        } catch (const std::system_error& e) {
            {
                std::lock_guard<std::mutex> guard(threads.Lock);
                --threads.Running;
            }
            const int error = WinsockErrorFromErrno(e.code().value());
            throw ESocketException(hostName + ": can't start DNS lookup, error #" + std::to_string(error), error);
        }
        Lookup = std::move(job);
    }

    // Runs on the lookup thread: touches only the job, and the socket's
    // receiver only while the job says the socket still waits for it.
    static void RunLookup(std::shared_ptr<TLookupJob> job, TResolver resolver, std::string host, TImpl* impl)
    {
        {
            std::string address;
            int error = WsaError::HostNotFound;
            try {
                error = resolver(host, address);
            } catch (...) {
            }
            if (error == 0 && address.empty())
                error = WsaError::NoData;
            std::lock_guard<std::mutex> guard(job->Lock);
            job->Error = error;
            job->Address = error == 0 ? address : std::string();
            if (job->Target)
                QMetaObject::invokeMethod(job->Target, [impl, job] { impl->LookupDone(job); }, Qt::QueuedConnection);
            resolver = nullptr;
            job.reset();
        }
        TLookupThreads& threads = LookupThreads();
        std::lock_guard<std::mutex> guard(threads.Lock);
        --threads.Running;
        threads.Idle.notify_all();
    }

    void LookupDone(const std::shared_ptr<TLookupJob>& job)
    {
        if (job != Lookup)
            return; // cancelled by a newer lookup
        Lookup.reset();
        int error;
        {
            std::lock_guard<std::mutex> guard(job->Lock);
            error = job->Error;
            DnsResult = job->Address;
        }
        FireFromLoop(&TWSocket::OnDnsLookupDone, static_cast<uint16_t>(error));
    }

    void CancelLookup()
    {
        if (!Lookup)
            return;
        {
            std::lock_guard<std::mutex> guard(Lookup->Lock);
            Lookup->Target = nullptr;
        }
        Lookup.reset();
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
        uint16_t port = 0;
        if (!ParsePort(Port, port))
            throw ESocketException("Connect: can't resolve port '" + Port + "'");

        sockaddr_storage address;
        socklen_t length;
        if (!ParseNumeric(Addr, address, length)) {
            // A name in Addr is resolved here and now; the HTTP client always
            // passes the address its own lookup found.
            std::string text;
            const int error = CurrentResolver()(Addr, text);
            if (error != 0 || !ParseNumeric(text, address, length))
                Fail("Connect: can't resolve '" + Addr + "'", error != 0 ? error : WsaError::HostNotFound);
        }
        SetPortOf(address, port);

        // Set up before any socket exists, so that a failure here leaves nothing open.
        std::unique_ptr<TTlsSession> session;
        if (TlsWanted)
            session = NewTlsSession("Connect", TlsHostName.empty() ? Addr : TlsHostName);

        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0)
            Fail("Connect: socket", WinsockErrorFromErrno(errno));
        int outcome = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            const int err = errno;
            // Refusals and time-outs are the connect's outcome, reported by
            // OnSessionConnected even when the system knows them at once
            // (as it does on loopback); anything else is a failed call.
            if (err == ECONNREFUSED || err == ETIMEDOUT || err == EHOSTUNREACH || err == ECONNRESET) {
                outcome = WinsockErrorFromErrno(err);
            } else if (err != EINPROGRESS && err != EINTR) {
                ::close(fd);
                Fail("Connect: connect", WinsockErrorFromErrno(err));
            }
        }

        Fd = fd;
        State = TState::Connecting;
        Tls = std::move(session);
        const unsigned connection = ++Connection;
        ReadNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        ReadNotifier->setEnabled(false);
        QObject::connect(ReadNotifier.get(), &QSocketNotifier::activated, [this] {
            if (State == TState::Handshaking) {
                ReadNotifier->setEnabled(false);
                HandshakeStep();
            } else {
                DataArrived(false, 0);
            }
        });
        WriteNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        QObject::connect(WriteNotifier.get(), &QSocketNotifier::activated, [this] { Writable(); });
        if (outcome != 0) {
            WriteNotifier->setEnabled(false);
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
        if (State == TState::Connecting) {
            int err = 0;
            socklen_t length = sizeof err;
            if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
                err = errno;
            ConnectDone(WinsockErrorFromErrno(err));
            return;
        }
        if (State == TState::Handshaking) {
            if (const int error = FlushCipher()) {
                HandshakeFailed(error, {});
                return;
            }
            if (!CipherPending())
                WriteNotifier->setEnabled(false);
            return;
        }
        FlushSendQueue();
    }

    void ConnectDone(int error)
    {
        WriteNotifier->setEnabled(false);
        if (error != 0) {
            LastError = error;
            const unsigned connection = Connection;
            if (FireFromLoop(&TWSocket::OnSessionConnected, static_cast<uint16_t>(error)) && IsCurrent(connection))
                CloseAndReport(0);
            return;
        }
        WatchForClose();
        if (Tls) {
            State = TState::Handshaking;
            HandshakeStep();
            return;
        }
        State = TState::Connected;
        ReadNotifier->setEnabled(true);
        FireFromLoop(&TWSocket::OnSessionConnected, 0);
    }

    void WatchForClose()
    {
        CloseWatch = epoll_create1(EPOLL_CLOEXEC);
        if (CloseWatch < 0)
            return; // without it, a peer's close is seen at the next Receive
        epoll_event interest{};
        interest.events = EPOLLRDHUP;
        interest.data.fd = Fd;
        if (epoll_ctl(CloseWatch, EPOLL_CTL_ADD, Fd, &interest) != 0) {
            ::close(CloseWatch);
            CloseWatch = -1;
            return;
        }
        CloseNotifier = std::make_unique<QSocketNotifier>(CloseWatch, QSocketNotifier::Read);
        CloseNotifier->setEnabled(false);
        QObject::connect(CloseNotifier.get(), &QSocketNotifier::activated, [this] {
            int err = 0;
            socklen_t length = sizeof err;
            getsockopt(Fd, SOL_SOCKET, SO_ERROR, &err, &length);
            DataArrived(true, static_cast<uint16_t>(WinsockErrorFromErrno(err)));
        });
    }

    // -- receiving --

    // One run of OnDataAvailable: fired again while data waits and the
    // handler keeps reading. peerGone: the close watch saw the peer leave
    // while data waited unread; the run then ends with OnSessionClosed.
    void DataArrived(bool peerGone, uint16_t closeError)
    {
        if (State != TState::Connected)
            return; // a TLS handshake owns the notifiers
        const std::weak_ptr<char> life = Life;
        const unsigned connection = Connection;
        ReadNotifier->setEnabled(false);
        if (CloseNotifier)
            CloseNotifier->setEnabled(false);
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
                    ReadNotifier->setEnabled(true);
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
                // The handler left the data alone: like a fresh arrival, only
                // the next Receive, or the peer's close, brings the event back.
                if (peerGone)
                    CloseAndReport(closeError);
                else if (CloseNotifier)
                    CloseNotifier->setEnabled(true);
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

    size_t Buffered() const { return InEnd - InStart; }

    // Refills the empty read-ahead buffer: 1 when it holds data now, 0 at the
    // end of the stream, -1 when nothing waits (error 0) or on a failure
    // (error set; for TLS also LastError and its detail).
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
        ssize_t n;
        do
            n = ::recv(Fd, InBuffer.get(), ReadAheadSize, 0);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            InEnd = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            InEnded = true;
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
                if (!WouldBlock(err))
                    error = WinsockErrorFromErrno(err);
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
            if (CloseNotifier)
                CloseNotifier->setEnabled(false);
            RearmReading();
        }
        if (result < 0)
            ++FailedReceives;
        return result;
    }

    // Whether received bytes wait where the socket's readiness cannot show
    // them: in the read-ahead buffer (also just the stream's end), or inside
    // the TLS session.
    bool HoldsInput() const { return Buffered() > 0 || InEnded || (Tls && Tls->HasBufferedInput()); }

    // Brings OnDataAvailable back for whatever waits: a posted look for the
    // bytes we hold, the socket's notifier for those still in the system. The
    // notifier stays off while the buffer holds data; the run that empties
    // it switches the notifier on.
    void RearmReading()
    {
        if (HoldsInput())
            PostRecheck();
        else
            ReadNotifier->setEnabled(true);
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
        SetFailure(Tls->Error(), Tls->ErrorText());
        return Tls->Error();
    }

    // One read of ciphertext into the session: > 0 bytes, 0 at the end of the
    // stream, -1 with err set (EAGAIN when nothing waits).
    ssize_t PullCipher(int& err)
    {
        if (InputEnded) {
            // The session has seen the end and still wants more: it never
            // says so, but a loop must not spin on it.
            err = ECONNRESET;
            return -1;
        }
        if (CipherIn.empty())
            CipherIn.resize(TlsReceiveChunk);
        ssize_t n;
        do
            n = ::recv(Fd, CipherIn.data(), CipherIn.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            err = errno;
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
    // the write notifier carries the rest. Returns 0, or the send's error.
    int FlushCipher()
    {
        Tls->TakeOutput(CipherOut);
        while (CipherPending()) {
            const ssize_t n =
                ::send(Fd, CipherOut.data() + CipherOffset, CipherOut.size() - CipherOffset, MSG_NOSIGNAL);
            if (n < 0) {
                const int err = errno;
                if (err == EINTR)
                    continue;
                if (WouldBlock(err)) {
                    WriteNotifier->setEnabled(true);
                    return 0;
                }
                return WinsockErrorFromErrno(err);
            }
            CipherOffset += static_cast<size_t>(n);
        }
        CipherOut.clear();
        CipherOffset = 0;
        return 0;
    }

    // For reads, which fire no events: a failed send is met again, and
    // reported, by the write notifier.
    void FlushCipherLater()
    {
        if (FlushCipher() != 0)
            WriteNotifier->setEnabled(true);
    }

    // A look of our own from the loop, for received bytes that the socket's
    // readiness no longer shows; at most one is queued at a time.
    void PostRecheck()
    {
        if (RecheckPosted || State != TState::Connected)
            return;
        RecheckPosted = true;
        const unsigned connection = Connection;
        QMetaObject::invokeMethod(
            Context.get(),
            [this, connection] {
                if (connection != Connection)
                    return; // a later connection: its own flag was reset at the close
                RecheckPosted = false;
                if (State == TState::Connected && !InDataHandler)
                    DataArrived(false, 0);
            },
            Qt::QueuedConnection);
    }

    // Moves the handshake on as far as the received bytes allow.
    void HandshakeStep()
    {
        for (;;) {
            const TTlsSession::TStep step = Tls->Handshake();
            const int sendError = FlushCipher(); // a failed handshake's alert goes out too, if it can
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
                if (WouldBlock(err))
                    ReadNotifier->setEnabled(true);
                else
                    HandshakeFailed(WinsockErrorFromErrno(err), {});
                return;
            }
        }
    }

    void HandshakeDone()
    {
        State = TState::Connected;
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
        if (State != TState::Connected)
            throw ESocketException("StartTls: socket is not connected");
        if (Tls)
            throw ESocketException("StartTls: TLS already started");
        if (TlsHostName.empty())
            throw ESocketException("StartTls: no TlsHostName given");
        if (!SendQueue.empty() || DataSentDue)
            throw ESocketException("StartTls: data still being sent");
        Tls = NewTlsSession("StartTls", TlsHostName);
        // Bytes read ahead behind the last ones handed out belong to TLS now,
        // as if the session had read them from the socket itself. A stream
        // end read ahead is not carried over: the socket reports it again.
        if (Buffered() > 0)
            Tls->PutInput(InBuffer.get() + InStart, Buffered());
        InStart = InEnd = 0;
        InEnded = false;
        TlsWanted = true;
        State = TState::Handshaking;
        ReadNotifier->setEnabled(false);
        if (CloseNotifier)
            CloseNotifier->setEnabled(false);
        // From the loop, so that the outcome is never reported inside this call.
        const unsigned connection = Connection;
        QMetaObject::invokeMethod(
            Context.get(),
            [this, connection] {
                if (IsCurrent(connection) && State == TState::Handshaking)
                    HandshakeStep();
            },
            Qt::QueuedConnection);
    }

    // Our close_notify, if the socket takes it at once: a close never waits.
    void SayGoodbye()
    {
        Tls->Shutdown();
        Tls->TakeOutput(CipherOut);
        while (CipherPending()) {
            const ssize_t n = ::send(Fd, CipherOut.data() + CipherOffset, CipherOut.size() - CipherOffset,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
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
        WriteNotifier->setEnabled(true); // sending starts, and OnDataSent comes, from the loop
    }

    void FlushSendQueue()
    {
        if (Tls) {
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
            const ssize_t n =
                ::send(Fd, SendQueue.data() + SendOffset, SendQueue.size() - SendOffset, MSG_NOSIGNAL);
            if (n < 0) {
                const int err = errno;
                if (err == EINTR)
                    continue;
                if (WouldBlock(err))
                    return;
                LastError = WinsockErrorFromErrno(err);
                CloseAndReport(static_cast<uint16_t>(LastError));
                return;
            }
            SendOffset += static_cast<size_t>(n);
        }
        SendQueue.clear();
        SendOffset = 0;
        WriteNotifier->setEnabled(false);
        // The notifier also runs to send what the session produced by itself
        // (handshake, alerts); only a drained Send is reported.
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
        ReadNotifier.reset();
        WriteNotifier.reset();
        CloseNotifier.reset();
        if (CloseWatch >= 0)
            ::close(CloseWatch);
        CloseWatch = -1;
        ::close(Fd);
        Fd = -1;
        SendQueue.clear();
        SendOffset = 0;
        DataSentDue = false;
        InStart = InEnd = 0; // what was read ahead and not handed out is dropped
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
    Impl->Addr = Trimmed(value);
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

// The socket has no waits of its own; the flag is kept for its owner.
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

// One pass of the loop. A terminate request met here is dispatched to the
// application, which ends its main loop once control returns there.
void TWSocket::PumpMessages() { Application::ProcessMessages(); }
