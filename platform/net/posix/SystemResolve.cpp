// The system's resolver behind TNameLookup: getaddrinfo.
#include "NameLookup.h"

#include "SystemAddress.h"
#include "SystemErrors.h"

#include <cerrno>

int SystemResolve(const std::string& host, std::vector<std::string>& addresses)
{
    std::vector<TIpAddress> listed;
    // errno is read straight away, before another call can overwrite it; it matters only when rc
    // is EAI_SYSTEM.
    if (const int rc = ListAddresses(host, listed))
        return WinsockErrorFromLookup(rc, errno);
    return ListedAddressTexts(listed, addresses);
}
