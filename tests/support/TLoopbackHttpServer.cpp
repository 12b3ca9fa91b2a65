// The many-connection loopback server; see TLoopbackHttpServer.h. The few
// calls where WinSock and POSIX differ are named once at the top.
#include "TLoopbackHttpServer.h"

#include <algorithm>
#include <chrono>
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
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
void CloseSocket(TSock s) { closesocket(s); }
bool SetNonBlocking(TSock s)
{
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
int PollAll(std::vector<pollfd>& fds, int ms) { return WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms); }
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
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
void CloseSocket(TSock s) { ::close(s); }
bool SetNonBlocking(TSock s) { return fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) == 0; }
int PollAll(std::vector<pollfd>& fds, int ms) { return ::poll(fds.data(), fds.size(), ms); }
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#endif

void StartSockets()
{
#ifdef _WIN32
    static TWinsock winsock;
#endif
}

int SendSome(TSock s, const char* data, size_t size)
{
#ifdef _WIN32
    return send(s, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
#else
    return static_cast<int>(::send(s, data, std::min<size_t>(size, 1 << 20), MSG_NOSIGNAL));
#endif
}

int ReceiveSome(TSock s, char* buffer, size_t size)
{
    return static_cast<int>(recv(s, buffer, static_cast<int>(size), 0));
}

// A socket on 127.0.0.1 with a port the system picked; listening or not.
TSock BindLoopback(int& port, bool listening)
{
    StartSockets();
    const TSock s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == NoSocket)
        return s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0
        || (listening && (listen(s, SOMAXCONN) != 0 || !SetNonBlocking(s)))
        || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        CloseSocket(s);
        return NoSocket;
    }
    port = ntohs(address.sin_port);
    return s;
}

enum class TStage { Reading, Held, Writing, Draining, Hanging, Closed };

struct TConnection {
    TSock Socket;
    TStage Stage = TStage::Reading;
    std::string In;
    std::string Out;
    size_t Sent = 0;
};

std::string Response(const std::string& path)
{
    if (path.rfind("/doc/", 0) == 0) {
        const std::string number = path.substr(5);
        if (!number.empty() && number.size() < 9 && number.find_first_not_of("0123456789") == std::string::npos) {
            const std::string body = TLoopbackHttpServer::Document(std::stoi(number));
            return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                   + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
    }
    return "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such document\n";
}

} // namespace

std::string TLoopbackHttpServer::Document(int n)
{
    const auto u = static_cast<uint64_t>(n);
    const size_t size = u % 50 == 7 ? 40000 + u % 1000 : 300 + u * 7919 % 4000;
    std::string body = "document " + std::to_string(n) + "\n";
    uint32_t x = 2166136261u ^ static_cast<uint32_t>(n);
    while (body.size() < size) {
        x = x * 1103515245u + 12345u;
        body.push_back(static_cast<char>(x >> 23));
    }
    return body;
}

TLoopbackHttpServer::TLoopbackHttpServer(int holdUntil, int holdLimitMs)
    : FHoldUntil(holdUntil), FHoldLimitMs(holdLimitMs)
{
    const TSock listener = BindLoopback(FPort, true);
    if (listener == NoSocket)
        return;
    FListener = static_cast<std::uintptr_t>(listener);
    FListening = true;
    FReleased = holdUntil == 0;
    FThread = std::thread([this] { Run(); });
}

TLoopbackHttpServer::~TLoopbackHttpServer() { Stop(); }

std::string TLoopbackHttpServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + Port() + path;
}

void TLoopbackHttpServer::Release() { FReleased = true; }

std::string TLoopbackHttpServer::Failures() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FFailures;
}

void TLoopbackHttpServer::Fail(const std::string& why)
{
    std::lock_guard<std::mutex> guard(FLock);
    FFailures += why + "\n";
}

void TLoopbackHttpServer::Stop()
{
    FStopping = true;
    if (FThread.joinable())
        FThread.join();
    if (FListening) {
        CloseSocket(static_cast<TSock>(FListener));
        FListening = false;
    }
}

void TLoopbackHttpServer::Run()
{
    const TSock listener = static_cast<TSock>(FListener);
    std::vector<TConnection> connections;
    std::vector<pollfd> fds;
    std::chrono::steady_clock::time_point firstHeld{};
    char scratch[16384];

    const auto close = [&](TConnection& c) {
        CloseSocket(c.Socket);
        c.Stage = TStage::Closed;
        --FOpen;
    };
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
        // Whole: the end of the document is our close. The client closes
        // too, and only then is the socket let go.
        shutdown(c.Socket, ShutSend);
        c.Stage = TStage::Draining;
    };

    while (!FStopping) {
        fds.clear();
        fds.push_back({listener, POLLIN, 0});
        for (const TConnection& c : connections)
            fds.push_back({c.Socket, static_cast<short>(c.Stage == TStage::Writing ? POLLOUT : POLLIN), 0});
        if (PollAll(fds, 20) < 0) {
            Fail("poll failed");
            break;
        }

        if (fds[0].revents & POLLIN) {
            for (;;) {
                const TSock s = accept(listener, nullptr, nullptr);
                if (s == NoSocket) {
                    if (!WouldBlock())
                        Fail("accept failed");
                    break;
                }
                SetNonBlocking(s);
                connections.emplace_back();
                connections.back().Socket = s;
                FPeakOpen = std::max<std::size_t>(FPeakOpen, ++FOpen);
            }
        }

        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            TConnection& c = connections[i];
            const short events = fds[i + 1].revents;
            if (events == 0)
                continue;
            if (c.Stage == TStage::Writing) {
                if (events & (POLLOUT | POLLERR | POLLHUP))
                    write(c);
                continue;
            }
            const int n = ReceiveSome(c.Socket, scratch, sizeof scratch);
            if (n < 0 && WouldBlock())
                continue;
            if (n <= 0) {
                if (c.Stage == TStage::Reading && !c.In.empty())
                    Fail("a client closed before its request was whole");
                close(c);
                continue;
            }
            if (c.Stage != TStage::Reading)
                continue; // nothing more is expected; the close is what we wait for
            c.In.append(scratch, static_cast<size_t>(n));
            if (c.In.find("\r\n\r\n") == std::string::npos) {
                if (c.In.size() > 65536) {
                    Fail("a request header over 64 KiB");
                    close(c);
                }
                continue;
            }
            ++FRequests;
            const size_t from = c.In.find(' ');
            const size_t to = from == std::string::npos ? from : c.In.find(' ', from + 1);
            const std::string path = to == std::string::npos ? std::string() : c.In.substr(from + 1, to - from - 1);
            if (path == "/hang") {
                c.Stage = TStage::Hanging;
                continue;
            }
            c.Out = Response(path);
            if (FReleased) {
                c.Stage = TStage::Writing;
                write(c);
            } else {
                if (firstHeld == std::chrono::steady_clock::time_point{})
                    firstHeld = std::chrono::steady_clock::now();
                c.Stage = TStage::Held;
            }
        }

        if (!FReleased
            && ((FHoldUntil > 0 && FRequests >= static_cast<size_t>(FHoldUntil))
                || (firstHeld != std::chrono::steady_clock::time_point{}
                    && std::chrono::steady_clock::now() - firstHeld > std::chrono::milliseconds(FHoldLimitMs))))
            FReleased = true;
        if (FReleased)
            for (TConnection& c : connections)
                if (c.Stage == TStage::Held) {
                    c.Stage = TStage::Writing;
                    write(c);
                }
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
