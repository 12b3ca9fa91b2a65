// The system's resolver behind TNameLookup on Windows: getaddrinfo, whose
// failures are WinSock numbers already (11001 for an unknown host).
#include "NameLookup.h"

#include "SocketAddress.h"
#include "SocketErrors.h"
#include "WinsockStart.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

int StartWinsock()
{
    static const int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

// The first IPv4 address of the name, else its first IPv6 address: servers
// on loopback listen on 127.0.0.1, and "localhost" may list ::1 first.
int SystemResolve(const std::string& host, std::string& address)
{
    if (const int rc = StartWinsock())
        return rc;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0)
        return rc;
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = list; a && !pick; a = a->ai_next)
        if (a->ai_family == AF_INET)
            pick = a;
    for (const addrinfo* a = list; a && !pick; a = a->ai_next)
        if (a->ai_family == AF_INET6)
            pick = a;
    if (pick) {
        TIpAddress ip;
        if (pick->ai_family == AF_INET) {
            ip.Family = TIpAddress::TFamily::V4;
            std::memcpy(ip.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, 4);
        } else {
            ip.Family = TIpAddress::TFamily::V6;
            std::memcpy(ip.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr, 16);
        }
        address = IpAddressText(ip);
    }
    freeaddrinfo(list);
    return pick ? 0 : WsaError::NoData;
}
