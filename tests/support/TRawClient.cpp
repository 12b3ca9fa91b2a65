// Plain blocking client: a non-blocking socket driven by poll, so that no call
// can hang past its time limit.
#include "TRawClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative time-out as "wait for ever"; with 0 it only looks
// once and returns. Fractions are cut off, so 0.9 ms left counts as 0.
int RemainingMs(TClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Polls fd for events until the deadline; false on time-out.
bool WaitFd(int fd, short events, TClock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out anew on each turn, so signals that interrupt poll cannot
        // stretch the wait beyond the deadline.
        const int n = poll(&p, 1, RemainingMs(deadline));
        // An error or hang-up on the socket also makes poll return 1, so true means "try the call
        // now", not that it will succeed.
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
    }
}

// Gives the caller a connected, non-blocking descriptor to close, or -1 with the errno of the
// connect in error. Only connect failures are reported that way; a host that is not numeric, or a
// failing socket or poll call, throws.
int ConnectSocket(const std::string& host, std::uint16_t port, int timeoutMs, int& error)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        length = sizeof *in4;
    } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        length = sizeof *in6;
    } else {
        // Names would ask the resolver; the tests only ever mean loopback numbers.
        throw std::invalid_argument("TRawClient takes a numeric address, not " + host);
    }
    // ss_family lies at the same place as sin_family and sin6_family, so it holds the family of
    // whichever branch parsed the address.
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    error = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        // On a non-blocking socket EINPROGRESS means that the connect goes on in the background;
        // the socket turns writable when it has finished, well or badly.
        if (errno != EINPROGRESS) {
            error = errno;
        } else if (!WaitFd(fd, POLLOUT, TClock::now() + std::chrono::milliseconds(timeoutMs))) {
            error = ETIMEDOUT;
        } else {
            socklen_t size = sizeof error;
            // Being writable does not tell success from failure. SO_ERROR does: it puts 0 or an
            // errno such as ECONNREFUSED straight into error.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        }
    }
    if (error != 0) {
        close(fd);
        return -1;
    }
    // With Nagle's algorithm off, a small Send leaves at once instead of waiting for the
    // acknowledgement of the one before.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

const char* ReadEndName(TReadEnd end)
{
    switch (end) {
    case TReadEnd::Data: return "data";
    case TReadEnd::Closed: return "closed";
    case TReadEnd::Reset: return "reset";
    case TReadEnd::TimedOut: return "timed out";
    case TReadEnd::Error: return "error";
    }
    return "?";
}

TRawClient::TRawClient(const std::string& host, std::uint16_t port, int timeoutMs)
{
    int error = 0;
    FFd = ConnectSocket(host, port, timeoutMs, error);
    // ConnectSocket has already closed its socket here, so nothing is left over although no
    // destructor runs after a throwing constructor.
    if (FFd < 0)
        throw std::system_error(error, std::generic_category(), "connect " + host + ":" + std::to_string(port));
}

TRawClient::~TRawClient()
{
    Close();
}

// Takes the same way as the constructor, so a listening server does see a connection that opens
// and closes at once. A host that is not numeric still throws instead of returning an errno.
int TRawClient::ConnectError(const std::string& host, std::uint16_t port, int timeoutMs)
{
    int error = 0;
    const int fd = ConnectSocket(host, port, timeoutMs, error);
    if (fd >= 0)
        close(fd);
    return error;
}

void TRawClient::Send(std::string_view bytes)
{
    // One limit for the whole call, not one for each piece that the kernel accepts.
    const auto deadline = TClock::now() + std::chrono::seconds(10);
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // by default end the test process. The call may take only part of the bytes, hence the
        // loop.
        const ssize_t n = send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The kernel's send buffer is full: wait until the peer has read enough to make room, then
        // try again.
        if (n < 0 && errno == EAGAIN) {
            if (!WaitFd(FFd, POLLOUT, deadline))
                throw std::system_error(ETIMEDOUT, std::generic_category(), "send");
            continue;
        }
        throw std::system_error(errno, std::generic_category(), "send");
    }
}

void TRawClient::ShutdownWrite()
{
    shutdown(FFd, SHUT_WR);
}

// Reads first and polls only when nothing is there, so bytes that have already arrived are
// returned even with timeoutMs 0. One call gives at most 65536 bytes.
TReadResult TRawClient::ReadSome(int timeoutMs)
{
    TReadResult result;
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
        if (n > 0) {
            result.Bytes.assign(buffer, static_cast<std::size_t>(n));
            result.End = TReadEnd::Data;
            return result;
        }
        if (n == 0) {
            result.End = TReadEnd::Closed;
            return result;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            if (!WaitFd(FFd, POLLIN, deadline)) {
                result.End = TReadEnd::TimedOut;
                return result;
            }
            continue;
        }
        result.Errno = errno;
        result.End = errno == ECONNRESET ? TReadEnd::Reset : TReadEnd::Error;
        return result;
    }
}

TReadResult TRawClient::ReadAll(int timeoutMs)
{
    // The deadline spans all reads: with timeoutMs 5000 and the first bytes after 3000 ms, the
    // next ReadSome gets about 2000 ms.
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    TReadResult all;
    for (;;) {
        TReadResult some = ReadSome(RemainingMs(deadline));
        all.Bytes += some.Bytes;
        // Data only means "go on", so End is never Data here. Bytes that came before a reset or
        // time-out are kept in the result.
        if (some.End != TReadEnd::Data) {
            all.End = some.End;
            all.Errno = some.Errno;
            return all;
        }
    }
}

void TRawClient::Reset()
{
    if (FFd < 0)
        return;
    // Linger switched on with zero seconds makes close drop unsent data and send RST instead of
    // FIN.
    const linger hard{1, 0};
    setsockopt(FFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

void TRawClient::Close()
{
    if (FFd >= 0)
        close(FFd);
    // Makes a second Close, or the destructor after Close or Reset, do nothing; otherwise it could
    // close a descriptor that has since been given the same number.
    FFd = -1;
}

TRawResponse TRawResponse::Parse(const std::string& raw)
{
    TRawResponse r;
    r.Raw = raw;
    std::size_t headerEnd = raw.find("\r\n\r\n");
    // Without CR LF CR LF this wraps round to a meaningless small number, but it is then either
    // replaced below or not used.
    std::size_t bodyStart = headerEnd + 4;
    const std::size_t bare = raw.find("\n\n");
    // The earlier of the two endings wins, so an LF LF inside the body does not move the split of
    // a header that ended with CR LF CR LF.
    if (bare != std::string::npos && (headerEnd == std::string::npos || bare < headerEnd)) {
        headerEnd = bare;
        bodyStart = bare + 2;
    }
    if (headerEnd == std::string::npos) {
        r.Header = raw;
    } else {
        r.Complete = true;
        r.Header = raw.substr(0, headerEnd);
        r.Body = raw.substr(bodyStart);
    }
    r.StatusLine = r.Header.substr(0, r.Header.find_first_of("\r\n"));
    // In "HTTP/1.1 404 Not Found" the first blank is at 8, so atoi starts at 9 and stops after
    // 404. Anything that does not begin with "HTTP/" leaves Status at 0.
    const std::size_t blank = r.StatusLine.find(' ');
    if (r.StatusLine.compare(0, 5, "HTTP/") == 0 && blank != std::string::npos)
        r.Status = std::atoi(r.StatusLine.c_str() + blank + 1);
    return r;
}

std::string TRawResponse::Field(std::string_view name) const
{
    // Starting at the first LF skips the status line.
    std::size_t start = Header.find('\n');
    while (start != std::string::npos) {
        ++start;
        std::size_t end = Header.find('\n', start);
        std::string line = Header.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        // The colon must stand right behind the name: "Content" has 7 letters, but in
        // "Content-Type: x" the colon is at 12, so it does not match. The length is passed on
        // because a string_view need not end in a zero byte.
        if (colon == name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0) {
            const std::size_t first = line.find_first_not_of(" \t", colon + 1);
            if (first == std::string::npos)
                return {};
            const std::size_t last = line.find_last_not_of(" \t");
            return line.substr(first, last - first + 1);
        }
        start = end;
    }
    return {};
}

// Only an orderly close counts as success, so the request must be one after which the server
// closes; on a connection kept alive this would wait out timeoutMs and throw.
TRawResponse HttpExchange(std::uint16_t port, const std::string& request, int timeoutMs)
{
    TRawClient client("127.0.0.1", port, timeoutMs);
    client.Send(request);
    const TReadResult read = client.ReadAll(timeoutMs);
    if (read.End != TReadEnd::Closed)
        throw std::runtime_error(std::string("HTTP exchange on port ") + std::to_string(port) + " ended: "
                                 + ReadEndName(read.End) + " after " + std::to_string(read.Bytes.size()) + " bytes");
    return TRawResponse::Parse(read.Bytes);
}

TRawResponse HttpGet10(std::uint16_t port, const std::string& path, int timeoutMs)
{
    // HTTP/1.0 without a keep-alive field asks the server to close after the response, which is
    // the end HttpExchange waits for.
    return HttpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
                        timeoutMs);
}
