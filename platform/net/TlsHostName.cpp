// The TLS host name, prepared once; see TlsHostName.h.
#include "TlsHostName.h"

#include "SocketErrors.h"

TTlsHostName::TTlsHostName(const std::string& host) : Host(host)
{
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
        Host = Host.substr(1, Host.size() - 2);
    if (Host.empty())
        throw ESocketException("TLS: no host name to check the certificate against");
    if (Host.find('\0') != std::string::npos)
        throw ESocketException("TLS: invalid host name");
    // The parser takes an address followed by a blank and more ("1.2.3.4 x"),
    // as the system's does; a host is an address only when it is nothing else.
    TIpAddress ip;
    if (Host.find_first_of(" \t\n\v\f\r") == std::string::npos && ParseIpAddress(Host, ip))
        Ip = ip;
}
