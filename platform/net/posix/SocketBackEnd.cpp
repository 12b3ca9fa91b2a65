// TWSocket's back end on non-blocking POSIX sockets: readiness comes from the
// thread's epoll set (Loop.h), edge-triggered, and is remembered here until a
// read or write finds it used up; reports are made from the loop only, either
// as the set reports a socket or by a look queued with the posted calls.
#include "SocketBackEnd.h"

#include "posix/Loop.h"
#include "SocketErrors.h"
#include "SystemAddress.h"
#include "posix/RetryInterrupted.h"
#include "SystemErrors.h"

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

bool WouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

// The connection's pending error: the connect's outcome, or what ended it.
int PendingError(int fd)
{
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        err = errno;
    return err;
}

// A queued look at the socket travels with the posted calls, marked by a
// number that TWSocket never posts.
constexpr int LookNow = INT_MIN;

class TPosixSocket final : public TSocketBackEnd, TLoop::TTarget, TLoop::TWatcher {
public:
    explicit TPosixSocket(TEvents& events) : TSocketBackEnd(events) {}
    ~TPosixSocket() override
    {
        Close();
        Port->Target = nullptr; // what is still queued for us is dropped
    }

    TOpened Open(const TIpAddress& ip, uint16_t port) override
    {
        sockaddr_storage address;
        socklen_t length = 0;
        ToSockaddr(ip, port, address, length);
        TDescriptor fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd.Valid())
            return {WinsockErrorFromErrno(errno), "socket", 0};
        int connectError = 0;
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            const int err = errno;
            if (err != EINPROGRESS && err != EINTR)
                connectError = WinsockErrorFromErrno(err);
        }

        Close();
        const uint64_t id = Loop.Register(fd.Get(), this);
        if (id == 0)
            return {WinsockErrorFromErrno(errno), "epoll_ctl", 0};
        Conn.Fd = std::move(fd);
        Conn.Id = id;
        Conn.Serial = ++Opened;
        // The connect's outcome comes with the first write readiness, unless
        // it is known already.
        Conn.Connecting = connectError == 0;
        return {0, "", connectError};
    }

    void Close() override
    {
        // The descriptor's close takes it out of the epoll set; the id's end
        // drops what the set or the queue still holds for it.
        Loop.Unregister(Conn.Id);
        const TConnection ended = std::exchange(Conn, TConnection{});
    }

    int Receive(char* buffer, size_t size, int& error) override
    {
        const size_t wanted = std::min<size_t>(size, INT_MAX);
        const ssize_t n = RetryInterrupted([&] { return ::recv(Conn.Fd.Get(), buffer, wanted, 0); });
        if (n < 0) {
            if (WouldBlock(errno)) {
                Conn.ReadReady = false;
                error = WsaError::WouldBlock;
            } else {
                error = WinsockErrorFromErrno(errno);
            }
            return -1;
        }
        // A stream socket fills a read as far as its queue goes: a short one
        // emptied it, and what comes later brings an edge of its own. The
        // stream's end, once seen, stays readable.
        if (n > 0 && static_cast<size_t>(n) < wanted && !Conn.Hangup)
            Conn.ReadReady = false;
        return static_cast<int>(n);
    }

    int Send(const char* data, size_t size, int& error) override
    {
        const ssize_t n = RetryInterrupted(
            [&] { return ::send(Conn.Fd.Get(), data, std::min<size_t>(size, INT_MAX), MSG_NOSIGNAL); });
        if (n >= 0)
            return static_cast<int>(n);
        const int err = errno;
        if (WouldBlock(err)) {
            Conn.WriteReady = false;
            Conn.WantWrite = true;
            error = WsaError::WouldBlock;
        } else {
            error = WinsockErrorFromErrno(err);
        }
        return -1;
    }

    void WatchReading(bool on) override
    {
        Conn.WatchRead = on;
        if (on && Conn.ReadReady)
            LookLater();
    }

    void WantWriting() override
    {
        Conn.WantWrite = true;
        if (Conn.WriteReady)
            LookLater();
    }

    void StopWriting() override { Conn.WantWrite = false; }

    void WatchClose(bool on) override
    {
        Conn.WatchClose = on;
        if (on && Conn.Hangup)
            LookLater();
    }

    void Post(unsigned connection, int what) override { Loop.Post(Port, connection, what); }

private:
    // What belongs to one socket, released in one assignment.
    struct TConnection {
        TDescriptor Fd;
        uint64_t Id = 0;     // in the loop's epoll set
        unsigned Serial = 0; // of this back end's connections
        bool Connecting = false;
        // What the set has reported and no read or write has used up since.
        bool ReadReady = false;
        bool WriteReady = false;
        bool Hangup = false; // the peer's close, a reset or an error
        // What the owner wants reported.
        bool WatchRead = false;
        bool WantWrite = false;
        bool WatchClose = false;
        bool LookQueued = false;
    };

    // From the epoll set.
    void Ready(uint32_t events) override
    {
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            Conn.ReadReady = true;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            Conn.WriteReady = true;
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            Conn.Hangup = true;
        Report();
    }

    // From the queue: a posted call, or a look of our own.
    void Deliver(unsigned a, int b) override
    {
        if (b != LookNow) {
            Events->Posted(a, b);
            return;
        }
        if (a != Conn.Serial || Conn.Id == 0)
            return; // for a connection closed since
        Conn.LookQueued = false;
        Report();
    }

    // A change of interest met a readiness that is known already: its report
    // comes from the loop, never inside the call that asked for it.
    void LookLater()
    {
        if (Conn.LookQueued || Conn.Connecting || Conn.Id == 0)
            return;
        Conn.LookQueued = true;
        Loop.Post(Port, Conn.Serial, LookNow);
    }

    // Reports what is both ready and wanted. Any report may close or destroy
    // the back end: the id tells whether the connection is still ours.
    void Report()
    {
        // Held here: after a report that destroyed us, only the loop, which
        // outlives every socket, may be asked.
        TLoop& loop = Loop;
        const uint64_t id = Conn.Id;
        if (Conn.Connecting) {
            if (!Conn.WriteReady)
                return;
            Conn.Connecting = false;
            // Writable without an error is connected; only a failure has a
            // pending error worth a call to fetch.
            Events->ConnectDone(Conn.Hangup ? WinsockErrorFromErrno(PendingError(Conn.Fd.Get())) : 0);
            if (!loop.Registered(id))
                return;
        }
        if (Conn.WatchRead && Conn.ReadReady) {
            Events->Readable();
            if (!loop.Registered(id))
                return;
        }
        if (Conn.WantWrite && Conn.WriteReady) {
            Events->Writable();
            if (!loop.Registered(id))
                return;
        }
        if (Conn.WatchClose && Conn.Hangup) {
            Events->PeerClosed(WinsockErrorFromErrno(PendingError(Conn.Fd.Get())));
            if (!loop.Registered(id))
                return;
        }
        // What is still ready and wanted, because the owner has not used it
        // up, is reported again in the next pass, as a level would be.
        if ((Conn.WatchRead && Conn.ReadReady) || (Conn.WantWrite && Conn.WriteReady) ||
            (Conn.WatchClose && Conn.Hangup))
            LookLater();
    }

    TLoop& Loop = TLoop::Current();
    const std::shared_ptr<TLoop::TPort> Port = std::make_shared<TLoop::TPort>(static_cast<TLoop::TTarget*>(this));
    TConnection Conn;
    unsigned Opened = 0;
};

} // namespace

std::unique_ptr<TSocketBackEnd> TSocketBackEnd::CreateSystem(TEvents& events)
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
