// The one-connection loopback server on POSIX sockets.
#include "TLoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// Leaves the port field zero, so that bind takes a free port, and reports that port through port.
// On failure it returns -1 and port keeps the caller's value.
int OpenListener(const std::string& address, int& port, bool listen)
{
    sockaddr_storage where{};
    socklen_t length;
    if (address.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    }
    const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || (listen && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    // bind leaves where unchanged, so the chosen port has to be read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    port = ntohs(where.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
    return fd;
}

} // namespace

TLoopbackServer::TLoopbackServer(const std::string& address, TScript script)
{
    Listener = OpenListener(address, PortNumber, true);
    IsListening = Listener >= 0;
    if (!IsListening)
        return;
    Thread = std::thread([this, script = std::move(script)] {
        pollfd p{Listener, POLLIN, 0};
        // Without this limit the destructor's join would wait forever for a client that never
        // connects.
        if (poll(&p, 1, 5000) != 1)
            return;
        const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Set before the script runs, so a client that has received a byte from it already finds
        // Accepted() true.
        DidAccept = true;
        // The five seconds bound each single recv or send, not the script as a whole.
        const timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (script)
            script(fd);
        ::close(fd);
    });
}

TLoopbackServer::~TLoopbackServer()
{
    // Joined before the close below, because the thread still polls and accepts on Listener.
    if (Thread.joinable())
        Thread.join();
    if (IsListening)
        ::close(Listener);
}

std::string UnusedPort()
{
    int port = 0;
    const int fd = OpenListener("127.0.0.1", port, false);
    if (fd >= 0)
        ::close(fd);
    return std::to_string(port);
}

bool HaveIpv6Loopback()
{
    int port = 0;
    const int fd = OpenListener("::1", port, true);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// send may take only part of the data, so the loop goes on from done; empty data succeeds without
// a call.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int ReceiveSome(int fd, char* buffer, size_t size)
{
    return static_cast<int>(::recv(fd, buffer, size, 0));
}

std::string ReadToEnd(int fd)
{
    std::string all;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // End, error and time-out all return what arrived so far, so the caller cannot tell them
        // apart.
        if (n <= 0)
            return all;
        all.append(buffer, static_cast<size_t>(n));
    }
}

void ResetOnClose(int fd)
{
    // Lingering for zero seconds makes close drop unsent data and reset the connection.
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}
