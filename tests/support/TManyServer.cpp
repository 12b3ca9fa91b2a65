// The many-connection loopback server; see TManyServer.h. Each connection
// reads its request header, waits for its delay and the hold, sends its
// answer and closes its sending end (or, kept, reads the next request). The
// few calls where WinSock and POSIX differ are named once at the top.
#include "TManyServer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using TSock = SOCKET;
const TSock NoSocket = INVALID_SOCKET;
const int ShutSend = SD_SEND;
const int Backlog = SOMAXCONN;
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
void CloseSocket(TSock s) { closesocket(s); }
bool SetNonBlocking(TSock s)
{
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
TSock OpenSocket() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
TSock AcceptOne(TSock listener)
{
    const TSock s = accept(listener, nullptr, nullptr);
    if (s != NoSocket)
        SetNonBlocking(s);
    return s;
}
int PollAll(std::vector<pollfd>& fds, int ms) { return WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms); }
int SendSome(TSock s, const char* data, size_t size)
{
    return send(s, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
}
struct TWinsock {
    TWinsock()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
#else
using TSock = int;
const TSock NoSocket = -1;
const int ShutSend = SHUT_WR;
const int Backlog = 4096;
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
void CloseSocket(TSock s) { ::close(s); }
bool SetNonBlocking(TSock s) { return fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) == 0; }
// Close-on-exec: tests run child processes (tavelk-get) while the server
// serves, and a socket inherited by one would keep a connection open.
TSock OpenSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }
TSock AcceptOne(TSock listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }
int PollAll(std::vector<pollfd>& fds, int ms) { return ::poll(fds.data(), fds.size(), ms); }
int SendSome(TSock s, const char* data, size_t size)
{
    return static_cast<int>(::send(s, data, std::min<size_t>(size, 1 << 20), MSG_NOSIGNAL));
}
#endif

int ReceiveSome(TSock s, char* buffer, size_t size)
{
    return static_cast<int>(recv(s, buffer, static_cast<int>(size), 0));
}

void StartSockets()
{
#ifdef _WIN32
    static TWinsock winsock;
#endif
}

// A socket on 127.0.0.1 with a port the system picked; listening or not.
TSock BindLoopback(int& port, bool listening)
{
    StartSockets();
    const TSock s = OpenSocket();
    if (s == NoSocket)
        return s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0
        || (listening && (listen(s, Backlog) != 0 || !SetNonBlocking(s)))
        || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        CloseSocket(s);
        return NoSocket;
    }
    port = ntohs(address.sin_port);
    return s;
}

using TClock = std::chrono::steady_clock;

// How often the thread looks at the stop flag and the hold when nothing else
// wakes it.
const int TickMs = 20;

std::vector<std::string> Segments(const std::string& path)
{
    std::vector<std::string> out;
    size_t pos = 1;
    while (pos <= path.size()) {
        const size_t slash = path.find('/', pos);
        out.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return out;
}

std::string Ok(const std::string& version, const std::string& body)
{
    return version + " 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of a header field (name in lower case, with its colon) in a
// lower-cased header, blanks around it dropped; empty when missing.
std::string FieldOf(const std::string& header, const std::string& name)
{
    const size_t at = header.find("\r\n" + name);
    if (at == std::string::npos)
        return {};
    size_t from = at + 2 + name.size();
    const size_t end = header.find("\r\n", from);
    while (from < end && header[from] == ' ')
        ++from;
    size_t to = end == std::string::npos ? header.size() : end;
    while (to > from && header[to - 1] == ' ')
        --to;
    return header.substr(from, to - from);
}

} // namespace

struct TManyServer::TConnection {
    enum class TStage {
        Reading,   // the request header is not whole yet
        Answering, // Out goes once SendAt has come and the hold is over
        Holding,   // the answer (if any) went; the client's close is awaited (/partial, /hang)
        Draining,  // the answer went and our end is closed; the client's close is awaited
        Closed,
    };
    TSock Socket = NoSocket;
    TStage Stage = TStage::Reading;
    bool Counted = true;   // in FOpen
    bool HoldOpen = false; // after Out, wait for the client to go
    bool Keep = false;     // after Out, read the next request
    size_t Served = 0;     // requests taken on this connection
    std::string In;
    std::string Out;
    size_t Sent = 0;
    TClock::time_point SendAt;
};

std::string TManyServer::DocumentOf(const std::string& name)
{
    // The name's hash picks the length and seeds the bytes: one in fifty is
    // over 40 KiB, more than one read of most clients.
    uint32_t hash = 2166136261u;
    for (const unsigned char c : name)
        hash = (hash ^ c) * 16777619u;
    const size_t size = hash % 50 == 7 ? 40000 + hash / 50 % 1000 : 300 + hash / 50 % 4000;
    std::string body = "<" + name + ">";
    for (int b = 0; b < 256; ++b)
        body.push_back(static_cast<char>(b));
    uint32_t x = hash;
    while (body.size() < size) {
        x = x * 1103515245u + 12345u;
        body.push_back(static_cast<char>(x >> 23));
    }
    return body + "</" + name + ">\n";
}

std::string TManyServer::SizedDocumentOf(std::size_t n, const std::string& name)
{
    const std::string unit = DocumentOf(name);
    std::string out;
    out.reserve(n);
    while (out.size() < n)
        out.append(unit, 0, std::min(unit.size(), n - out.size()));
    return out;
}

TManyServer::TManyServer(int holdUntil, int holdLimitMs, TManyKeep keep)
    : FHoldUntil(holdUntil), FHoldLimitMs(holdLimitMs), FKeep(keep)
{
    const TSock listener = BindLoopback(FPort, true);
    if (listener == NoSocket)
        return;
    FListener = static_cast<std::uintptr_t>(listener);
    FListening = true;
    FReleased = holdUntil == 0;
    FThread = std::thread([this] { Run(); });
}

TManyServer::~TManyServer() { Stop(); }

std::string TManyServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + Port() + path;
}

void TManyServer::Release() { FReleased = true; }

std::size_t TManyServer::RequestsFor(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(FLock);
    const auto found = FRequestsByPath.find(path);
    return found == FRequestsByPath.end() ? 0 : found->second;
}

bool TManyServer::WaitForAccepted(std::size_t n, int timeoutMs) const
{
    const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (FAccepted < n) {
        if (TClock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string TManyServer::Failures() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FFailures;
}

void TManyServer::Fail(const std::string& why)
{
    std::lock_guard<std::mutex> guard(FLock);
    FFailures += why + "\n";
}

void TManyServer::Stop()
{
    FStopping = true;
    if (FThread.joinable())
        FThread.join();
    if (FListening) {
        CloseSocket(static_cast<TSock>(FListener));
        FListening = false;
    }
}

void TManyServer::Answer(TConnection& c, const std::string& path, bool http11)
{
    using TStage = TConnection::TStage;
    ++FRequests;
    {
        std::lock_guard<std::mutex> guard(FLock);
        ++FRequestsByPath[path];
    }
    const std::vector<std::string> s = Segments(path.substr(0, path.find('?')));
    const auto at = [&s](size_t i) { return i < s.size() ? s[i] : std::string(); };
    const auto number = [&](size_t i) { return std::atoi(at(i).c_str()); };
    const std::string kind = at(0);
    const std::string version = http11 ? "HTTP/1.1" : "HTTP/1.0";
    c.SendAt = TClock::now();
    c.Stage = TStage::Answering;
    if (kind == "doc") {
        c.Out = Ok(version, DocumentOf(at(1)));
    } else if (kind == "size") {
        c.Out = Ok(version, SizedDocumentOf(static_cast<size_t>(number(1)), at(2)));
    } else if (kind == "slow") {
        c.Out = Ok(version, DocumentOf(at(2)));
        c.SendAt += std::chrono::milliseconds(number(1));
    } else if (kind == "status" || kind == "slowstatus") {
        const size_t k = kind == "status" ? 1 : 2;
        if (kind == "slowstatus")
            c.SendAt += std::chrono::milliseconds(number(1));
        const std::string page = "error page of " + at(k + 1);
        c.Out = version + " " + at(k) + " Scripted Failure\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n"
                + page;
    } else if (kind == "silent") {
        c.Out.clear();
        c.Keep = false;
    } else if (kind == "partial") {
        c.Out = version + " 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
        c.HoldOpen = true;
    } else if (kind == "hang") {
        c.Out.clear();
        c.HoldOpen = true;
    } else {
        // An HTTP/1.1 answer must say where it ends.
        c.Out = version + " 404 Not Found\r\n" + (http11 ? "Content-Length: 0\r\n" : "") + "\r\n";
    }
}

void TManyServer::Run()
{
    using TStage = TConnection::TStage;
    const TSock listener = static_cast<TSock>(FListener);
    std::vector<TConnection> connections;
    std::vector<pollfd> fds;
    TClock::time_point firstHeld{};
    char scratch[16384];

    const auto uncount = [&](TConnection& c) {
        if (c.Counted) {
            c.Counted = false;
            --FOpen;
        }
    };
    const auto close = [&](TConnection& c) {
        CloseSocket(c.Socket);
        uncount(c);
        c.Stage = TStage::Closed;
    };
    const auto ready = [&](const TConnection& c, TClock::time_point now) {
        return c.Stage == TStage::Answering && FReleased && c.SendAt <= now;
    };
    // Answers the request at the start of c's bytes once its header is whole;
    // on a kept connection, once its body is whole too (as a server that
    // reads the request before it answers), and what follows is the next
    // request.
    const auto take = [&](TConnection& c) {
        if (c.Stage != TStage::Reading)
            return;
        const size_t end = c.In.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.In.size() > 65536) {
                Fail("a request header over 64 KiB");
                close(c);
            }
            return;
        }
        const std::string header = Lower(c.In.substr(0, end + 2));
        const size_t lineEnd = header.find("\r\n");
        const bool http11 =
            FKeep == TManyKeep::Http11 && lineEnd >= 9 && header.compare(lineEnd - 9, 9, " http/1.1") == 0;
        const bool keep = http11 && FieldOf(header, "connection:") != "close";
        const size_t from = c.In.find(' ');
        const size_t to = from >= end ? std::string::npos : c.In.find(' ', from + 1);
        const std::string path = to > end ? std::string() : c.In.substr(from + 1, to - from - 1);
        if (keep) {
            const size_t body = static_cast<size_t>(std::atoll(FieldOf(header, "content-length:").c_str()));
            if (c.In.size() < end + 4 + body)
                return;
            c.In.erase(0, end + 4 + body);
        }
        if (c.Served++ > 0)
            ++FReused;
        c.Keep = keep;
        Answer(c, path, http11);
        // The answer to HEAD is the header alone.
        if (header.rfind("head ", 0) == 0 && c.Out.find("\r\n\r\n") != std::string::npos)
            c.Out.erase(c.Out.find("\r\n\r\n") + 4);
        if (!FReleased && firstHeld == TClock::time_point{})
            firstHeld = TClock::now();
    };
    // Sends what the socket takes of the answer; once it is whole, either
    // holds the connection open or closes our end and waits for the client's.
    const auto write = [&](TConnection& c) {
        while (c.Sent < c.Out.size()) {
            const int n = SendSome(c.Socket, c.Out.data() + c.Sent, c.Out.size() - c.Sent);
            if (n < 0 && WouldBlock())
                return;
            if (n <= 0) {
                close(c); // the client went away before its answer was whole
                return;
            }
            c.Sent += static_cast<size_t>(n);
        }
        if (c.HoldOpen) {
            c.Stage = TStage::Holding;
            return;
        }
        if (c.Keep) {
            c.Out.clear();
            c.Sent = 0;
            c.Stage = TStage::Reading;
            take(c); // a request may already be waiting behind the last one
            return;
        }
        // Uncounted first: a client that sees our close finds the count
        // without it already.
        uncount(c);
        shutdown(c.Socket, ShutSend);
        c.Stage = TStage::Draining;
    };

    while (!FStopping) {
        const auto now = TClock::now();
        int timeout = TickMs;
        fds.clear();
        fds.push_back({listener, POLLIN, 0});
        for (const TConnection& c : connections) {
            short events = POLLIN;
            if (ready(c, now))
                events |= POLLOUT;
            else if (c.Stage == TStage::Answering && FReleased)
                timeout = std::min<int>(
                    timeout,
                    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(c.SendAt - now).count()) + 1);
            fds.push_back({c.Socket, events, 0});
        }
        if (PollAll(fds, timeout) < 0 && !WouldBlock()) {
            Fail("poll failed");
            break;
        }

        if (fds[0].revents & POLLIN) {
            for (;;) {
                const TSock s = AcceptOne(listener);
                if (s == NoSocket) {
                    if (!WouldBlock())
                        Fail("accept failed");
                    break;
                }
                connections.emplace_back();
                connections.back().Socket = s;
                ++FAccepted;
                const size_t open = ++FOpen;
                size_t seen = FMaxOpen;
                while (open > seen && !FMaxOpen.compare_exchange_weak(seen, open)) {
                }
            }
        }

        // Those accepted just now have no poll entry yet: their turn is the
        // next pass.
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            TConnection& c = connections[i];
            if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const int n = ReceiveSome(c.Socket, scratch, sizeof scratch);
            if (n < 0 && WouldBlock())
                continue;
            if (n <= 0) {
                if (c.Stage == TStage::Reading && !c.In.empty())
                    Fail("a client closed before its request was whole");
                close(c);
                continue;
            }
            if (c.Stage != TStage::Reading && !c.Keep)
                continue; // nothing more is expected; the close is what we wait for
            c.In.append(scratch, static_cast<size_t>(n));
            take(c);
        }

        if (!FReleased
            && ((FHoldUntil > 0 && FRequests >= static_cast<size_t>(FHoldUntil))
                || (firstHeld != TClock::time_point{}
                    && TClock::now() - firstHeld > std::chrono::milliseconds(FHoldLimitMs))))
            FReleased = true;
        const auto later = TClock::now();
        for (TConnection& c : connections)
            if (ready(c, later))
                write(c);
        std::erase_if(connections, [](const TConnection& c) { return c.Stage == TStage::Closed; });
    }
    for (TConnection& c : connections)
        close(c);
}

TRefusingPort::TRefusingPort()
{
    const TSock s = BindLoopback(FPort, false);
    if (s != NoSocket)
        FSocket = static_cast<std::uintptr_t>(s);
}

TRefusingPort::~TRefusingPort()
{
    if (FSocket != ~std::uintptr_t(0))
        CloseSocket(static_cast<TSock>(FSocket));
}
