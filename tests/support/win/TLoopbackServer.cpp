// The one-connection loopback server on WinSock: blocking calls on the
// server's thread, with receive and send time-outs so that no script waits for
// ever.
#include "support/TLoopbackServer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <type_traits>

// Stops the build unless TPeerSocket is exactly SOCKET, so a handle is never narrowed or changes
// sign when it passes between the two.
static_assert(std::is_same_v<SOCKET, TPeerSocket>);

namespace {

// A DWORD because WinSock takes SO_RCVTIMEO and SO_SNDTIMEO as milliseconds in a DWORD, not as a
// timeval.
const DWORD TimeoutMs = 5000;
// The wait for the client: longer, since a program's first window (the
// socket's own, made after the server) can take wine seconds to create while
// its desktop process starts.
const long AcceptTimeoutSeconds = 30;

// The static object below runs WSAStartup during static initialisation, since WinSock calls fail
// before it.
struct TWinsock {
    TWinsock()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
} winsock;

// Accepts numeric addresses only, IPv4 first and then IPv6. The zeroed storage leaves the port 0,
// which lets bind choose a free one.
bool MakeAddress(const std::string& address, sockaddr_storage& storage, int& length)
{
    storage = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Returns a listening socket that the caller must close, or INVALID_SOCKET with port left
// untouched.
SOCKET Listen(const std::string& address, int& port)
{
    sockaddr_storage storage;
    int length;
    if (!MakeAddress(address, storage, length))
        return INVALID_SOCKET;
    const SOCKET s = socket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(s, 4) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    // Port 0 was bound, so the number the system chose has to be read back; it comes in network
    // byte order.
    getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return s;
}

} // namespace

// Listening starts before the thread does, so the port is known and a client can connect as soon
// as the constructor returns.
TLoopbackServer::TLoopbackServer(const std::string& address, TScript script)
{
    Listener = Listen(address, PortNumber);
    IsListening = Listener != INVALID_SOCKET;
    if (!IsListening)
        return;
    Thread = std::thread([this, script = std::move(script)] {
        // accept with a bound: select waits at most the time-out.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(Listener, &set);
        timeval limit{AcceptTimeoutSeconds, 0};
        // WinSock ignores the first argument. A result of 0 is the time-out, and the script then
        // never runs.
        if (select(0, &set, nullptr, nullptr, &limit) != 1)
            return;
        const SOCKET s = accept(Listener, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            return;
        DidAccept = true;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&TimeoutMs), sizeof TimeoutMs);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&TimeoutMs), sizeof TimeoutMs);
        // The script only borrows the socket, which is closed right after it returns.
        script(s);
        closesocket(s);
    });
}

TLoopbackServer::~TLoopbackServer()
{
    // The thread still uses Listener in select and accept, so it must end before the socket is
    // closed.
    if (Thread.joinable())
        Thread.join();
    if (IsListening)
        closesocket(Listener);
}

std::string UnusedPort()
{
    int port = 0;
    const SOCKET s = Listen("127.0.0.1", port);
    closesocket(s);
    return std::to_string(port);
}

bool HaveIpv6Loopback()
{
    int port = 0;
    const SOCKET s = Listen("::1", port);
    if (s == INVALID_SOCKET)
        return false;
    closesocket(s);
    return true;
}

bool WriteAll(SOCKET s, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // send takes an int length and may accept less than offered, so each call offers at most 1
        // MiB and the loop goes on from what was taken.
        const int n = send(s, data.data() + done, static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20)), 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int ReceiveSome(SOCKET s, char* buffer, size_t size)
{
    return recv(s, buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
}

// A time-out or a reset ends the text just as an orderly close does.
std::string ReadToEnd(SOCKET s)
{
    std::string all;
    char buffer[65536];
    for (;;) {
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            return all;
        all.append(buffer, static_cast<size_t>(n));
    }
}

void ResetOnClose(SOCKET s)
{
    // Lingering on with zero seconds makes the later closesocket drop unsent data and reset the
    // connection.
    linger option{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
}
