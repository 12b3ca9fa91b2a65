// Conversions between TIpAddress and sockaddr_in / sockaddr_in6, the lookup of
// a name's addresses and of a service's port, over the calls both systems have.
#include "SystemAddress.h"

#include "SocketBackEnd.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <cstring>

// Address bytes are in network order on both sides, so they are copied unchanged, and only ports
// are swapped, since callers hold them in host order. ListAddresses passes each entry getaddrinfo
// returns through FromSockaddr, while ToSockaddr goes the other way. A failed ToSockaddr leaves
// length unset.
bool ToSockaddr(const TIpAddress& address, uint16_t port, sockaddr_storage& out, socklen_t& length)
{
    out = {};
    if (address.Family == TIpAddress::TFamily::V4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        std::memcpy(&v4->sin_addr, address.Bytes.data(), 4);
        length = sizeof(sockaddr_in);
        return true;
    }
    if (address.Family == TIpAddress::TFamily::V6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        std::memcpy(&v6->sin6_addr, address.Bytes.data(), 16);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// The port and an IPv6 scope are dropped: fe80::1%2 comes back as fe80::1.
TIpAddress FromSockaddr(const sockaddr* address)
{
    TIpAddress result;
    if (address->sa_family == AF_INET) {
        result.Family = TIpAddress::TFamily::V4;
        std::memcpy(result.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        result.Family = TIpAddress::TFamily::V6;
        std::memcpy(result.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    }
    return result;
}

int ListAddresses(const std::string& host, std::vector<TIpAddress>& listed)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0)
        return rc; // nothing in between: errno still tells why, where it is asked
    // Entries are appended, so whatever listed already held stays in front.
    for (const addrinfo* a = list; a; a = a->ai_next)
        listed.push_back(FromSockaddr(a->ai_addr));
    freeaddrinfo(list);
    return 0;
}

bool TSocketBackEnd::LookupService(const std::string& name, uint16_t& port)
{
    const servent* service = getservbyname(name.c_str(), "tcp");
    if (!service)
        return false;
    // s_port is an int holding 16 bits in network order: on a little-endian machine, port 80 reads
    // as 20480 (0x5000) until swapped. When the lookup fails, port keeps its old value.
    port = ntohs(static_cast<uint16_t>(service->s_port));
    return true;
}
