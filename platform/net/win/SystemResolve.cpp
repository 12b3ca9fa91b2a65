// The system's resolver behind TNameLookup on Windows: getaddrinfo, whose
// failures are WinSock numbers already (11001 for an unknown host).
#include "NameLookup.h"

#include "SystemAddress.h"
#include "WinsockStart.h"

int StartWinsock()
{
    static const int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

int SystemResolve(const std::string& host, std::vector<std::string>& addresses)
{
    if (const int rc = StartWinsock())
        return rc;
    std::vector<TIpAddress> listed;
    if (const int rc = ListAddresses(host, listed))
        return rc;
    return ListedAddressTexts(listed, addresses);
}
