// The system's resolver behind TNameLookup: getaddrinfo.
#include "NameLookup.h"

#include "SystemAddress.h"
#include "SystemErrors.h"

#include <cerrno>
#include <netdb.h>

int SystemResolve(const std::string& host, std::string& address)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // The lookup has its own error codes; errno carries the reason only when rc is EAI_SYSTEM. No
    // list needs freeing here.
    if (rc != 0)
        return WinsockErrorFromLookup(rc, errno);
    std::vector<TIpAddress> listed;
    for (const addrinfo* a = list; a; a = a->ai_next)
        listed.push_back(FromSockaddr(a->ai_addr));
    freeaddrinfo(list);
    return PickResolvedAddress(listed, address);
}
