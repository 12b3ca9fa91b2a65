// The host a TLS session checks the server's certificate against, prepared
// once for every system: whether it is a numeric address is decided here, on
// SocketAddress's parser, and each system's TLS engine takes the decision as
// it is. So a host is an address, or a name, alike everywhere, and alike for
// the connect and for the certificate ("127.1" reaches 127.0.0.1 and is
// checked as 127.0.0.1; "1.2.3.4.5" is a name on every system).
#pragma once

#include "SocketAddress.h"

#include <string>

class TTlsHostName {
public:
    // host: a DNS name, or a numeric IPv4 or IPv6 address in any form that
    // ParseIpAddress takes, as the whole text (IPv6 also in brackets, as a URL
    // writes it). Raises ESocketException when host is empty or holds a zero
    // byte, which the TLS libraries' C strings would cut short.
    explicit TTlsHostName(const std::string& host);

    // The host without brackets, as the failure messages name it.
    const std::string& Text() const { return Host; }
    // An address is checked against the IP entries of the certificate's
    // alternative names and is not sent in the handshake (SNI carries names
    // only); a name is sent as SNI and checked against the certificate's
    // DNS names.
    bool IsAddress() const { return Ip.Family != TIpAddress::TFamily::None; }
    // The address's bytes when IsAddress; TFamily::None for a name.
    const TIpAddress& Address() const { return Ip; }
    // What the handshake sends as SNI: the name, or empty for an address.
    std::string ServerName() const { return IsAddress() ? std::string() : Host; }

private:
    std::string Host;
    TIpAddress Ip;
};
