// Closed port: a socket bound without listen() answers every SYN with a reset.
// It must not carry SO_REUSEADDR, or a server setting it could still bind there.
#include "TClosedPort.h"

#include "LoopbackNet.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

TClosedPort::TClosedPort(bool ipv6) : FIPv6(ipv6)
{
    const TLoopbackAddress address(ipv6, 0);
    FFd = socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    if (bind(FFd, address.Get(), address.Length) != 0) {
        const int error = errno;
        close(FFd);
        throw std::system_error(error, std::generic_category(), "bind " + LoopbackHost(ipv6));
    }
    FPort = BoundPort(FFd);
}

TClosedPort::~TClosedPort()
{
    close(FFd);
}

std::string TClosedPort::Host() const
{
    return LoopbackHost(FIPv6);
}

std::string TClosedPort::HostPort() const
{
    return LoopbackHostPort(FIPv6, FPort);
}

std::string TClosedPort::Url(const std::string& path) const
{
    return "http://" + HostPort() + (path.empty() || path[0] != '/' ? "/" : "") + path;
}
