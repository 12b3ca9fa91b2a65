// delay_forwarder: a loopback TCP forwarder that makes a fast local server
// look far away. It listens on 127.0.0.1, connects each accepted client to a
// target port on 127.0.0.1, and hands every byte on half a round trip after
// it arrived, in both directions, so that a request and its answer cost one
// round trip more than on loopback. A connection's first bytes reach the
// server no earlier than 1.5 round trips after the accept: the client's
// connect succeeds at once on loopback, where over a real path its SYN and
// the server's SYN-ACK take a round trip before the first byte may leave.
//
// It delays and never throttles: whatever arrives is read at once and kept
// (up to a generous bound per direction, beyond which reading pauses), so a
// large download is only shifted by half a round trip, not slowed.
//
//   delay_forwarder --rtt-ms D --target PORT [--listen PORT]
//
// Prints "listening PORT" on a line of its own once it accepts, then runs
// until SIGTERM or SIGINT. One thread, one epoll set, one timerfd for the
// next byte that falls due.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using TNanos = int64_t;

TNanos Now()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<TNanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Reading pauses while this much waits in one direction: far above what a
// round trip of 200 ms carries at loopback speed for the documents measured
// here, and a bound on memory all the same.
constexpr size_t KeptLimit = 256u << 20;
constexpr size_t ReadBlock = 256u << 10;

volatile std::sig_atomic_t Stop = 0;
void OnSignal(int) { Stop = 1; }

struct TChunk {
    TNanos Due;
    std::string Bytes; // empty: the sender's end of stream
    size_t Sent = 0;
};

// One direction of a connection: bytes read from From, written to To when due.
struct TDirection {
    int From = -1;
    int To = -1;
    std::deque<TChunk> Queue;
    size_t Kept = 0;
    bool ReadEnded = false;  // From said end of stream (or failed)
    bool WriteEnded = false; // To was shut for writing: this direction is over
    bool Blocked = false;    // the last write to To would have blocked
};

struct TConnection {
    int Client = -1;
    int Server = -1;
    TNanos Accepted = 0;
    TDirection Up;   // client to server
    TDirection Down; // server to client
    bool Broken = false;
    bool ClientWatched = true;
    bool ServerWatched = true;
};

class TForwarder {
public:
    TForwarder(TNanos halfTrip, TNanos firstBytes, uint16_t target)
        : FHalf(halfTrip), FFirst(firstBytes), FTarget(target)
    {
    }

    bool Listen(uint16_t port)
    {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = Loopback(port);
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListener, 4096) != 0) {
            std::perror("delay_forwarder: listen");
            return false;
        }
        socklen_t len = sizeof a;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        FTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        Watch(FListener, EPOLLIN, EPOLL_CTL_ADD);
        Watch(FTimer, EPOLLIN, EPOLL_CTL_ADD);
        return true;
    }

    uint16_t Port() const { return FPort; }

    void Run()
    {
        std::vector<epoll_event> events(256);
        while (!Stop) {
            const int n = ::epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0 && errno != EINTR) {
                std::perror("delay_forwarder: epoll_wait");
                return;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd == FListener) {
                    Accept();
                } else if (fd == FTimer) {
                    uint64_t expirations = 0;
                    [[maybe_unused]] ssize_t r = ::read(FTimer, &expirations, sizeof expirations);
                } else {
                    auto it = FByFd.find(fd);
                    if (it != FByFd.end())
                        Serve(*it->second, fd, events[static_cast<size_t>(i)].events);
                }
            }
            Deliver();
        }
    }

private:
    static sockaddr_in Loopback(uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void Watch(int fd, uint32_t events, int op)
    {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(FEpoll, op, fd, &e);
    }

    void Accept()
    {
        for (;;) {
            const int client = ::accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0)
                return;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a = Loopback(FTarget);
            if (server < 0
                || (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
                std::perror("delay_forwarder: connect");
                ::close(client);
                if (server >= 0)
                    ::close(server);
                continue;
            }
            // Small writes go out at once: the delay is ours to add, not Nagle's.
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_shared<TConnection>();
            c->Client = client;
            c->Server = server;
            c->Accepted = Now();
            c->Up.From = client;
            c->Up.To = server;
            c->Down.From = server;
            c->Down.To = client;
            FByFd[client] = c;
            FByFd[server] = c;
            FConnections.push_back(c);
            Watch(client, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
            Watch(server, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
        }
    }

    void Serve(TConnection& c, int fd, uint32_t events)
    {
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            Read(c, fd == c.Client ? c.Up : c.Down);
        if (events & EPOLLOUT) {
            // Writable again: whichever direction writes to fd may go on.
            (fd == c.Server ? c.Up : c.Down).Blocked = false;
        }
        Rewatch(c);
    }

    void Read(TConnection& c, TDirection& d)
    {
        while (!d.ReadEnded && d.Kept < KeptLimit) {
            std::string block(ReadBlock, '\0');
            const ssize_t r = ::recv(d.From, block.data(), block.size(), 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (r < 0 && errno == EINTR)
                continue;
            TNanos due = Now() + FHalf;
            if (&d == &c.Up && due < c.Accepted + FFirst)
                due = c.Accepted + FFirst;
            // Never ahead of what came before it in this direction.
            if (!d.Queue.empty() && due < d.Queue.back().Due)
                due = d.Queue.back().Due;
            if (r <= 0) {
                // The end of stream (or a reset) reaches the other side as
                // late as bytes would.
                d.ReadEnded = true;
                d.Queue.push_back({due, std::string(), 0});
                return;
            }
            block.resize(static_cast<size_t>(r));
            d.Kept += block.size();
            d.Queue.push_back({due, std::move(block), 0});
        }
    }

    // Writes what is due in one direction; false when the connection broke.
    bool Flush(TDirection& d, TNanos now)
    {
        while (!d.Blocked && !d.Queue.empty() && d.Queue.front().Due <= now) {
            TChunk& chunk = d.Queue.front();
            if (chunk.Bytes.empty()) {
                ::shutdown(d.To, SHUT_WR);
                d.WriteEnded = true;
                d.Queue.pop_front();
                return true;
            }
            const ssize_t w = ::send(d.To, chunk.Bytes.data() + chunk.Sent, chunk.Bytes.size() - chunk.Sent,
                                     MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) {
                d.Blocked = true;
                return true;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            chunk.Sent += static_cast<size_t>(w);
            if (chunk.Sent == chunk.Bytes.size()) {
                d.Kept -= chunk.Bytes.size();
                d.Queue.pop_front();
            }
        }
        return true;
    }

    void Rewatch(TConnection& c)
    {
        if (c.Broken)
            return;
        uint32_t client = 0, server = 0;
        if (!c.Up.ReadEnded && c.Up.Kept < KeptLimit)
            client |= EPOLLIN | EPOLLRDHUP;
        if (!c.Down.ReadEnded && c.Down.Kept < KeptLimit)
            server |= EPOLLIN | EPOLLRDHUP;
        if (c.Up.Blocked)
            server |= EPOLLOUT;
        if (c.Down.Blocked)
            client |= EPOLLOUT;
        Rewatch(c.Client, client, c.ClientWatched);
        Rewatch(c.Server, server, c.ServerWatched);
    }

    // A socket with nothing to wait for leaves the set: epoll reports a hang
    // up whatever the mask, and would wake the loop for it again and again.
    void Rewatch(int fd, uint32_t events, bool& watched)
    {
        if (events == 0) {
            if (watched)
                ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, fd, nullptr);
            watched = false;
            return;
        }
        Watch(fd, events, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
        watched = true;
    }

    void Close(TConnection& c)
    {
        FByFd.erase(c.Client);
        FByFd.erase(c.Server);
        ::close(c.Client);
        ::close(c.Server);
        c.Broken = true;
    }

    // Hands on whatever fell due, drops finished connections and sets the
    // timer for the next byte due.
    void Deliver()
    {
        const TNanos now = Now();
        TNanos next = 0;
        std::vector<std::shared_ptr<TConnection>> alive;
        alive.reserve(FConnections.size());
        for (auto& c : FConnections) {
            if (!Flush(c->Up, now) || !Flush(c->Down, now)) {
                Close(*c);
                continue;
            }
            if (c->Up.WriteEnded && c->Down.WriteEnded) {
                Close(*c);
                continue;
            }
            Rewatch(*c);
            for (TDirection* d : {&c->Up, &c->Down})
                if (!d->Blocked && !d->Queue.empty() && (next == 0 || d->Queue.front().Due < next))
                    next = d->Queue.front().Due;
            alive.push_back(c);
        }
        FConnections.swap(alive);
        itimerspec when{};
        if (next != 0) {
            when.it_value.tv_sec = next / 1000000000;
            when.it_value.tv_nsec = next % 1000000000;
        }
        ::timerfd_settime(FTimer, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    TNanos FHalf;
    TNanos FFirst;
    uint16_t FTarget;
    uint16_t FPort = 0;
    int FListener = -1;
    int FEpoll = -1;
    int FTimer = -1;
    std::map<int, std::shared_ptr<TConnection>> FByFd;
    std::vector<std::shared_ptr<TConnection>> FConnections;
};

bool ParsePort(const char* text, long& value, long low)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == 0 && value >= low && value <= 65535;
}

} // namespace

int main(int argc, char** argv)
{
    long rtt = -1, target = -1, listen = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        bool ok = false;
        if (a == "--rtt-ms") {
            char* end = nullptr;
            rtt = std::strtol(argv[i + 1], &end, 10);
            ok = end != argv[i + 1] && *end == 0 && rtt >= 0;
        } else if (a == "--target") {
            ok = ParsePort(argv[i + 1], target, 1);
        } else if (a == "--listen") {
            ok = ParsePort(argv[i + 1], listen, 0);
        }
        if (!ok)
            rtt = -1;
    }
    if (rtt < 0 || target < 1 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: delay_forwarder --rtt-ms D --target PORT [--listen PORT]\n");
        return 2;
    }
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const TNanos rttNanos = static_cast<TNanos>(rtt) * 1000000;
    TForwarder forwarder(rttNanos / 2, rttNanos * 3 / 2, static_cast<uint16_t>(target));
    if (!forwarder.Listen(static_cast<uint16_t>(listen)))
        return 1;
    std::printf("listening %u\n", static_cast<unsigned>(forwarder.Port()));
    std::fflush(stdout);
    forwarder.Run();
    return 0;
}
