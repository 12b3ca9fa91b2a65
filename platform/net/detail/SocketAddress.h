// Numeric network addresses as texts: which texts name an address, and the one
// form in which an address is written back (the socket's DnsResult). Written
// over the standard library alone, so that every system accepts and shows the
// same texts; the systems' own parsers differ (Linux takes "127.1", Windows'
// InetPton does not).
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct TIpAddress {
    enum class TFamily : uint8_t { None, V4, V6 };

    TFamily Family = TFamily::None;
    // Network byte order; an IPv4 address uses the first four.
    std::array<uint8_t, 16> Bytes{};

    bool operator==(const TIpAddress&) const = default;
};

// An IPv4 address in every form of the classic parser (inet_aton): one to four
// parts, each decimal, octal (leading 0) or hexadecimal (leading 0x), the last
// one filling the bytes left ("127.1" and "0x7f000001" are 127.0.0.1), the
// text ending there or at a blank. Otherwise an IPv6 address as RFC 4291 writes
// it ("::" once, an optional dotted IPv4 tail), without brackets or zone. Like
// the system's parsers, which take C strings, it reads up to a zero byte.
// False, and address untouched, for anything else.
bool ParseIpAddress(const std::string& text, TIpAddress& address);

// Dotted decimal for IPv4. For IPv6 the groups in lower-case hexadecimal
// without leading zeros, the longest run of at least two zero groups (the
// first of equally long ones) written as "::", and the IPv4-mapped and
// IPv4-compatible addresses with a dotted tail ("::ffff:127.0.0.1"), as
// inet_ntop writes them. Empty for TFamily::None.
std::string IpAddressText(const TIpAddress& address);

// A port given as decimal digits only, 0 to 65535. A service name ("http") is
// the system's to look up.
bool ParsePortNumber(const std::string& text, uint16_t& port);
