// Numeric addresses over the standard library; see SocketAddress.h.
#include "SocketAddress.h"

#include <charconv>
#include <cstring>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The blanks of the C library's isspace in the "C" locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int HexValue(char c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One part of a classic IPv4 text, read as strtoul reads it with base 0:
// "0x" then hexadecimal digits, "0" then octal digits, else decimal. The part
// must begin with a digit. Stops at the first character that does not belong;
// false when the value exceeds 32 bits.
bool ReadClassicPart(const char*& p, const char* end, uint64_t& value)
{
    unsigned base = 10;
    const char* q = p;
    if (*q == '0') {
        base = 8;
        // "0x" counts as a prefix only when a hexadecimal digit follows;
        // otherwise the part is the "0" and the 'x' is what follows it.
        if (q + 2 < end && (q[1] == 'x' || q[1] == 'X') && HexValue(q[2]) >= 0) {
            base = 16;
            q += 2;
        }
    }
    value = 0;
    for (; q < end; ++q) {
        const int digit = base == 16 ? HexValue(*q) : (IsDigit(*q) ? *q - '0' : -1);
        if (digit < 0 || digit >= static_cast<int>(base))
            break;
        value = value * base + static_cast<unsigned>(digit);
        if (value > 0xffffffffu)
            return false; // more than 32 bits: the whole text is refused
    }
    p = q;
    return true;
}

bool ParseClassicV4(const char* p, const char* end, TIpAddress& address)
{
    static const uint64_t LastPartMax[4] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
    uint8_t bytes[4] = {};
    unsigned parts = 0; // complete parts before the last one
    uint64_t value = 0;
    for (;;) {
        if (p == end || !IsDigit(*p))
            return false;
        if (!ReadClassicPart(p, end, value))
            return false;
        if (p < end && *p == '.') {
            if (parts > 2 || value > 0xff)
                return false;
            bytes[parts++] = static_cast<uint8_t>(value);
            ++p;
            continue;
        }
        break;
    }
    if (p < end && !IsBlank(*p))
        return false;
    if (value > LastPartMax[parts])
        return false;
    // The last part fills the bytes that the parts before it left.
    for (int i = 3; i >= static_cast<int>(parts); --i) {
        bytes[i] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
    address = {};
    address.Family = TIpAddress::TFamily::V4;
    std::memcpy(address.Bytes.data(), bytes, 4);
    return true;
}

// Exactly four decimal parts of 0 to 255 without leading zeros, nothing else:
// the IPv4 tail of an IPv6 text.
bool ParseStrictV4(const char* p, const char* end, uint8_t* out)
{
    unsigned parts = 0;
    while (p < end) {
        if (parts == 4 || !IsDigit(*p))
            return false;
        unsigned value = 0;
        const char* start = p;
        while (p < end && IsDigit(*p)) {
            if (p > start && *start == '0')
                return false;
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255)
                return false;
            ++p;
        }
        out[parts++] = static_cast<uint8_t>(value);
        if (p < end) {
            if (*p != '.' || parts == 4)
                return false;
            ++p;
            if (p == end)
                return false;
        }
    }
    return parts == 4;
}

bool ParseV6(const char* p, const char* end, TIpAddress& address)
{
    uint8_t bytes[16] = {};
    size_t filled = 0;       // bytes written
    long gap = -1;           // where "::" stands, in bytes
    if (p == end)
        return false;
    if (*p == ':') {
        ++p;
        if (p == end || *p != ':')
            return false;
    }
    const char* token = p; // start of the current group
    unsigned digits = 0;
    unsigned value = 0;
    while (p < end) {
        const char c = *p++;
        const int digit = HexValue(c);
        if (digit >= 0) {
            if (digits == 4)
                return false;
            value = (value << 4) | static_cast<unsigned>(digit);
            ++digits;
            continue;
        }
        if (c == ':') {
            token = p;
            if (digits == 0) {
                if (gap >= 0)
                    return false;
                gap = static_cast<long>(filled);
                continue;
            }
            if (p == end || filled + 2 > 16)
                return false;
            bytes[filled++] = static_cast<uint8_t>(value >> 8);
            bytes[filled++] = static_cast<uint8_t>(value & 0xff);
            digits = 0;
            value = 0;
            continue;
        }
        if (c == '.' && filled + 4 <= 16 && ParseStrictV4(token, end, bytes + filled)) {
            filled += 4;
            digits = 0;
            break;
        }
        return false;
    }
    if (digits > 0) {
        if (filled + 2 > 16)
            return false;
        bytes[filled++] = static_cast<uint8_t>(value >> 8);
        bytes[filled++] = static_cast<uint8_t>(value & 0xff);
    }
    if (gap >= 0) {
        if (filled == 16)
            return false; // "::" must stand for at least one group
        const size_t tail = filled - static_cast<size_t>(gap);
        std::memmove(bytes + 16 - tail, bytes + gap, tail);
        std::memset(bytes + gap, 0, 16 - tail - static_cast<size_t>(gap));
        filled = 16;
    }
    if (filled != 16)
        return false;
    address = {};
    address.Family = TIpAddress::TFamily::V6;
    std::memcpy(address.Bytes.data(), bytes, 16);
    return true;
}

std::string DottedText(const uint8_t* bytes)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(bytes[i]);
    }
    return text;
}

std::string V6Text(const std::array<uint8_t, 16>& bytes)
{
    unsigned words[8];
    for (int i = 0; i < 8; ++i)
        words[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    // The longest run of zero groups; the first wins a tie.
    int bestBase = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestBase = i;
            bestLength = j - i;
        }
        i = j;
    }
    if (bestLength < 2)
        bestBase = -1;

    static const char Hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLength) {
            if (i == bestBase)
                text += ':';
            continue;
        }
        if (i != 0)
            text += ':';
        if (i == 6 && bestBase == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
            text += DottedText(bytes.data() + 12);
            return text;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (words[i] >> shift) & 0xf;
            if (leading && nibble == 0 && shift > 0)
                continue;
            leading = false;
            text += Hex[nibble];
        }
    }
    if (bestBase >= 0 && bestBase + bestLength == 8)
        text += ':';
    return text;
}

} // namespace

bool ParseIpAddress(const std::string& text, TIpAddress& address)
{
    const char* begin = text.c_str();
    const char* end = begin + std::strlen(begin); // up to a zero byte, as the C parsers read
    return ParseClassicV4(begin, end, address) || ParseV6(begin, end, address);
}

std::string IpAddressText(const TIpAddress& address)
{
    switch (address.Family) {
    case TIpAddress::TFamily::V4: return DottedText(address.Bytes.data());
    case TIpAddress::TFamily::V6: return V6Text(address.Bytes);
    case TIpAddress::TFamily::None: break;
    }
    return {};
}

bool ParsePortNumber(const std::string& text, uint16_t& port)
{
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}
