// The system's resolver behind TNameLookup on Windows: getaddrinfo, whose
// failures are WinSock numbers already (11001 for an unknown host).
#include "NameLookup.h"

#include "WinsockStart.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

// Starts Winsock once, has getaddrinfo list a host's IPv4 and IPv6 addresses, and leaves the
// choice among them to PickResolvedAddress; a failed start or lookup returns its error number
// first.
int StartWinsock()
{
    // Initialised once even when threads race here; a failure is kept too, so later calls return
    // it without retrying.
    static const int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

int SystemResolve(const std::string& host, std::string& address)
{
    if (const int rc = StartWinsock())
        return rc;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, each address could be listed once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0)
        return rc;
    std::vector<TIpAddress> listed;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        TIpAddress& ip = listed.emplace_back();
        if (a->ai_family == AF_INET) {
            ip.Family = TIpAddress::TFamily::V4;
            std::memcpy(ip.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
        } else if (a->ai_family == AF_INET6) {
            ip.Family = TIpAddress::TFamily::V6;
            std::memcpy(ip.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        }
    }
    freeaddrinfo(list);
    return PickResolvedAddress(listed, address);
}
