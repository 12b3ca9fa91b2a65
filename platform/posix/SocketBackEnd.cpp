// TWSocket's back end on non-blocking POSIX sockets and Qt's event loop:
// socket notifiers report readiness, posted calls come back through a QObject
// of the back end's own. A peer's close while nothing is being read is seen
// by an epoll set that watches the socket for EPOLLRDHUP alone, under a
// notifier of its own.
#include "SocketBackEnd.h"

#include "SocketErrors.h"
#include "SystemAddress.h"
#include "SystemErrors.h"

#include <QObject>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// A file descriptor that closes with its owner.
class TDescriptor {
public:
    TDescriptor() = default;
    explicit TDescriptor(int fd) : Fd(fd) {}
    // The source is left at -1, so its destructor closes nothing and each descriptor is closed
    // exactly once.
    TDescriptor(TDescriptor&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    TDescriptor& operator=(TDescriptor&& other) noexcept
    {
        // Without this test a self-move would close the descriptor it is meant to keep.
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

bool WouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Turns the readiness of one socket at a time into TEvents calls. Open makes the socket and its
// read and write notifiers, WriteReady separates the end of a connect from later room to write,
// and the close watch is added only on demand.
class TPosixSocket final : public TSocketBackEnd {
public:
    explicit TPosixSocket(TEvents& events) : Events(events) {}
    ~TPosixSocket() override { Close(); }

    TOpened Open(const TIpAddress& ip, uint16_t port) override
    {
        sockaddr_storage address;
        socklen_t length = 0;
        ToSockaddr(ip, port, address, length);
        // Held in a local until the socket exists: if socket() fails, the connection held so far
        // stays untouched.
        TDescriptor fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd.Valid())
            return {WinsockErrorFromErrno(errno), "socket", 0};
        int connectError = 0;
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            const int err = errno;
            // In both cases the connect goes on in the background and WriteReady collects its
            // result. Another errno, such as ECONNREFUSED, is returned as the connect's outcome,
            // and the socket is kept all the same.
            if (err != EINPROGRESS && err != EINTR)
                connectError = WinsockErrorFromErrno(err);
        }

        Close();
        Conn.Fd = std::move(fd);
        // The connect's outcome comes with the first write readiness, unless
        // it is known already.
        Conn.Connecting = connectError == 0;
        Conn.ReadNotifier = std::make_unique<QSocketNotifier>(Conn.Fd.Get(), QSocketNotifier::Read);
        // A new QSocketNotifier starts enabled; this one must stay quiet until WatchReading(true).
        Conn.ReadNotifier->setEnabled(false);
        QObject::connect(Conn.ReadNotifier.get(), &QSocketNotifier::activated, [this] { Events.Readable(); });
        Conn.WriteNotifier = std::make_unique<QSocketNotifier>(Conn.Fd.Get(), QSocketNotifier::Write);
        // After an immediate failure the notifier stays off, so ConnectDone does not follow: the
        // caller has the error from the returned value alone.
        Conn.WriteNotifier->setEnabled(Conn.Connecting);
        QObject::connect(Conn.WriteNotifier.get(), &QSocketNotifier::activated, [this] { WriteReady(); });
        return {0, "", connectError};
    }

    void Close() override
    {
        // Members die in reverse order: the notifiers before the descriptors
        // they watch.
        const TConnection ended = std::exchange(Conn, TConnection{});
    }

    // Returns the number of bytes read, 0 at the peer's orderly end, or -1 with error set.
    // Otherwise error is left as it was.
    int Receive(char* buffer, size_t size, int& error) override
    {
        ssize_t n;
        do
            n = ::recv(Conn.Fd.Get(), buffer, std::min<size_t>(size, INT_MAX), 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            error = WouldBlock(errno) ? WsaError::WouldBlock : WinsockErrorFromErrno(errno);
            return -1;
        }
        return static_cast<int>(n);
    }

    // May take fewer bytes than offered; the caller keeps the rest and offers it again. The
    // INT_MAX cap makes the count fit the int result.
    int Send(const char* data, size_t size, int& error) override
    {
        for (;;) {
            // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE,
            // whose default action ends the process.
            const ssize_t n = ::send(Conn.Fd.Get(), data, std::min<size_t>(size, INT_MAX), MSG_NOSIGNAL);
            if (n >= 0)
                return static_cast<int>(n);
            const int err = errno;
            if (err == EINTR)
                continue;
            if (WouldBlock(err)) {
                // The socket's buffer is full; Events.Writable comes once there is room again.
                Conn.WriteNotifier->setEnabled(true);
                error = WsaError::WouldBlock;
            } else {
                error = WinsockErrorFromErrno(err);
            }
            return -1;
        }
    }

    // Like WantWriting and StopWriting, needs an open connection: before Open and after Close the
    // notifier pointers are null.
    void WatchReading(bool on) override { Conn.ReadNotifier->setEnabled(on); }

    void WantWriting() override { Conn.WriteNotifier->setEnabled(true); }

    // A socket with room counts as writable all the time, so Writable would keep firing from the
    // loop if the notifier stayed on with nothing to send.
    void StopWriting() override { Conn.WriteNotifier->setEnabled(false); }

    // The epoll set is made at the first request. If that fails, CloseNotifier stays null, this
    // call does nothing more, and the next request tries again.
    void WatchClose(bool on) override
    {
        if (on && !Conn.CloseNotifier)
            MakeCloseWatch();
        if (Conn.CloseNotifier)
            Conn.CloseNotifier->setEnabled(on);
    }

    void Post(unsigned connection, int what) override
    {
        // Queued, so Posted runs from the loop and not inside this call. Close does not drop it;
        // the connection number travels along unchanged.
        QMetaObject::invokeMethod(
            Context.get(), [this, connection, what] { Events.Posted(connection, what); }, Qt::QueuedConnection);
    }

private:
    // What belongs to one socket, released in one assignment.
    struct TConnection {
        TDescriptor Fd;
        TDescriptor CloseWatch;
        std::unique_ptr<QSocketNotifier> ReadNotifier;
        std::unique_ptr<QSocketNotifier> WriteNotifier;
        std::unique_ptr<QSocketNotifier> CloseNotifier;
        // True from an Open whose connect is still pending until the first write readiness.
        bool Connecting = false;
    };

    void WriteReady()
    {
        if (!Conn.Connecting) {
            Events.Writable();
            return;
        }
        // Both are reset before the event, so that a Send or WantWriting made inside ConnectDone
        // keeps the notifier it switched on.
        Conn.Connecting = false;
        Conn.WriteNotifier->setEnabled(false);
        int err = 0;
        socklen_t length = sizeof err;
        // SO_ERROR gives the connect's errno, or 0 on success; if the query itself fails, its own
        // errno is reported instead.
        if (getsockopt(Conn.Fd.Get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0)
            err = errno;
        Events.ConnectDone(WinsockErrorFromErrno(err));
    }

    // Without it, a peer's close is seen at the next Receive.
    void MakeCloseWatch()
    {
        TDescriptor watch(epoll_create1(EPOLL_CLOEXEC));
        if (!watch.Valid())
            return;
        epoll_event interest{};
        // Arriving data does not wake this set, but epoll adds EPOLLERR and EPOLLHUP by itself, so
        // a reset does too. The set's own descriptor then turns readable, which a plain read
        // notifier can see.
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
            // Reading SO_ERROR also clears it, so the error has to travel with PeerClosed; a later
            // recv would not show it again.
            getsockopt(Conn.Fd.Get(), SOL_SOCKET, SO_ERROR, &err, &length);
            Events.PeerClosed(WinsockErrorFromErrno(err));
        });
    }

    TEvents& Events;
    // Receiver of posted calls; destroying it drops the ones still queued.
    std::unique_ptr<QObject> Context = std::make_unique<QObject>();
    TConnection Conn;
};

} // namespace

// The back end keeps only a reference, so events must outlive it.
std::unique_ptr<TSocketBackEnd> TSocketBackEnd::Create(TEvents& events)
{
    return std::make_unique<TPosixSocket>(events);
}

int TSocketBackEnd::StartSocketService()
{
    return 0; // nothing to start
}

int TSocketBackEnd::ThreadStartError(const std::system_error& e)
{
    return WinsockErrorFromErrno(e.code().value());
}
