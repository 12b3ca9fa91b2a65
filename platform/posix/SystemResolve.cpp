// The system's resolver behind TNameLookup: getaddrinfo.
#include "NameLookup.h"

#include "SocketErrors.h"
#include "SystemAddress.h"
#include "SystemErrors.h"

#include <cerrno>
#include <netdb.h>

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
        address = IpAddressText(FromSockaddr(pick->ai_addr));
    freeaddrinfo(list);
    return pick ? 0 : WsaError::NoData;
}
