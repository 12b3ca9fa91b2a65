// The address texts against the C library's own parsers and writer, which the
// socket used before it had its own and whose forms it keeps: every text of a
// large generated set is taken or refused as inet_aton and inet_pton take it,
// and every address is written as inet_ntop writes it.
#include "SocketAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <string>

namespace {

// What the socket took as a numeric address before: the classic IPv4 parser,
// then the IPv6 one.
bool SystemParse(const std::string& text, TIpAddress& address)
{
    in_addr v4{};
    if (inet_aton(text.c_str(), &v4) != 0) {
        address = {};
        address.Family = TIpAddress::TFamily::V4;
        std::memcpy(address.Bytes.data(), &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        address = {};
        address.Family = TIpAddress::TFamily::V6;
        std::memcpy(address.Bytes.data(), &v6, 16);
        return true;
    }
    return false;
}

std::string SystemText(const TIpAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const int family = address.Family == TIpAddress::TFamily::V4 ? AF_INET : AF_INET6;
    inet_ntop(family, address.Bytes.data(), text, sizeof text);
    return text;
}

void ExpectSameParse(const std::string& text)
{
    TIpAddress ours, system;
    const bool oursTaken = ParseIpAddress(text, ours);
    const bool systemTaken = SystemParse(text, system);
    ASSERT_EQ(oursTaken, systemTaken) << "'" << text << "'";
    if (oursTaken) {
        ASSERT_EQ(ours, system) << "'" << text << "'";
    }
}

} // namespace

TEST(SocketAddressAgainstTheSystem, TakesAndRefusesWhatTheSystemParsersDo)
{
    // Texts built from the characters that matter to either parser, many of
    // them near the edges (long parts, several dots and colons, blanks).
    const std::string alphabet = "0123456789abcdefxX.:: \t0000..";
    std::mt19937 random(20261215);
    for (int i = 0; i < 300000; ++i) {
        const size_t length = random() % 24;
        std::string text;
        for (size_t k = 0; k < length; ++k)
            text += alphabet[random() % alphabet.size()];
        ExpectSameParse(text);
        if (HasFatalFailure())
            return;
    }
    // Texts shaped like IPv6: groups of up to five digits, colons single and
    // double, sometimes a dotted tail, so that most rules of the form are met.
    const std::string hex = "0123456789abcdefABCDEF0";
    for (int i = 0; i < 100000; ++i) {
        std::string text;
        const int groups = 1 + static_cast<int>(random() % 9);
        for (int g = 0; g < groups; ++g) {
            if (g > 0)
                text += random() % 6 == 0 ? "::" : ":";
            const size_t digits = random() % 6;
            for (size_t k = 0; k < digits; ++k)
                text += hex[random() % hex.size()];
        }
        if (random() % 4 == 0)
            text += random() % 2 ? ":1.2.3.4" : "." + std::to_string(random() % 300) + ".0.1";
        if (random() % 8 == 0)
            text.insert(0, "::");
        ExpectSameParse(text);
        if (HasFatalFailure())
            return;
    }
    // Numbers around every limit of every form.
    for (const char* prefix : {"", "1.", "1.2.", "1.2.3.", "1.2.3.4."}) {
        for (const char* number : {"255", "256", "65535", "65536", "16777215", "16777216", "4294967295",
                                   "4294967296", "0377", "0400", "0xff", "0x100", "0xffffffff",
                                   "0x100000000", "037777777777", "040000000000", "18446744073709551616"}) {
            ExpectSameParse(std::string(prefix) + number);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST(SocketAddressAgainstTheSystem, WritesWhatInetNtopWrites)
{
    // Every pattern of zero and non-zero groups, with a few group values, so
    // that every run of zeros and every embedded-IPv4 case is met.
    const unsigned values[] = {1, 0xffff, 0x00ab, 0x1000};
    for (unsigned zeros = 0; zeros < 256; ++zeros) {
        for (unsigned v : values) {
            TIpAddress address;
            address.Family = TIpAddress::TFamily::V6;
            for (int g = 0; g < 8; ++g) {
                const unsigned word = (zeros >> g) & 1 ? 0 : (g == 5 && v == 1 ? 0xffff : v + static_cast<unsigned>(g));
                address.Bytes[2 * g] = static_cast<uint8_t>(word >> 8);
                address.Bytes[2 * g + 1] = static_cast<uint8_t>(word & 0xff);
            }
            ASSERT_EQ(IpAddressText(address), SystemText(address)) << zeros << " " << v;
        }
    }
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        TIpAddress address;
        address.Family = i % 2 ? TIpAddress::TFamily::V4 : TIpAddress::TFamily::V6;
        for (auto& byte : address.Bytes)
            byte = random() % 3 ? 0 : static_cast<uint8_t>(random());
        if (address.Family == TIpAddress::TFamily::V4)
            std::fill(address.Bytes.begin() + 4, address.Bytes.end(), 0);
        ASSERT_EQ(IpAddressText(address), SystemText(address)) << i;
    }
}
