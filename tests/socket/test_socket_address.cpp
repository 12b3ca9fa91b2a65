// Numeric addresses: which texts the socket takes as an address, the form in
// which it gives an address back (DnsResult), and whether a TLS host is an
// address or a name; the same on every system.
#include "SocketAddress.h"

#include "NameLookup.h"
#include "SocketErrors.h"
#include "TlsHostName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ParseIpAddress, TakesTheClassicAndTheIpv6FormsAndWritesThemBackInOneForm)
{
    const struct {
        std::string Text;
        const char* Written;
    } cases[] = {
        // IPv4: one to four parts, decimal, octal or hexadecimal; the last
        // part fills the bytes left.
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"10.1.2", "10.1.0.2"},
        {"10.65535", "10.0.255.255"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"0X7F.1", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"0177.0.0.01", "127.0.0.1"},
        {"0", "0.0.0.0"},
        {"4294967295", "255.255.255.255"},
        {"0xffffffff", "255.255.255.255"},
        // The text may go on after a blank, and ends at a zero byte.
        {"1.2.3.4 and more", "1.2.3.4"},
        {"1.2.3.4\t", "1.2.3.4"},
        {std::string("1.2.3.4\0.5", 10), "1.2.3.4"},
        // IPv6: lower-case groups without leading zeros, the longest run of
        // two or more zero groups (the first of equal ones) as "::".
        {"::1", "::1"},
        {"::", "::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:DB8::0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},
        {"1::", "1::"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        // IPv4 inside IPv6: mapped and compatible addresses keep a dotted tail.
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"::ffff:7f00:1", "::ffff:127.0.0.1"},
        {"::1.2.3.4", "::1.2.3.4"},
        {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
    };
    for (const auto& c : cases) {
        TIpAddress address;
        ASSERT_TRUE(ParseIpAddress(c.Text, address)) << c.Text;
        EXPECT_EQ(IpAddressText(address), c.Written) << c.Text;
        // What is written back is read as the same address.
        TIpAddress again;
        ASSERT_TRUE(ParseIpAddress(IpAddressText(address), again)) << c.Text;
        EXPECT_EQ(again, address) << c.Text;
    }
}

TEST(ParseIpAddress, RefusesNamesAndMalformedAddressesAndLeavesTheAddressAlone)
{
    const char* const cases[] = {
        "", "localhost", "example.com", "1.2.3.4.5", "256.1.1.1", "1.256.1.1", "1.2.3.256",
        "1.2.65536", "1.16777216", "4294967296", "0x100000000", "08", "0x", "0xg", "1.", ".1",
        "1..2", "1.2.3.4x", " 1.2.3.4", "-1", "+1", "1,2,3,4",
        ":1", "1:", ":::", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8",
        "1:2:3:4:5:6:7", "::ffff:1.2.3", "::ffff:01.2.3.4", "::ffff:1.2.3.4.", "::ffff:256.1.1.1",
        "::1.2.3.4:5", "[::1]", "fe80::1%eth0", "::g", "::1 ",
    };
    for (const char* text : cases) {
        TIpAddress address;
        address.Family = TIpAddress::TFamily::V4;
        address.Bytes[0] = 42;
        EXPECT_FALSE(ParseIpAddress(text, address)) << text;
        EXPECT_EQ(address.Family, TIpAddress::TFamily::V4) << text;
        EXPECT_EQ(address.Bytes[0], 42) << text;
    }
}

TEST(IpAddressText, IsEmptyForNoAddress)
{
    EXPECT_EQ(IpAddressText(TIpAddress{}), "");
}

TEST(ParsePortNumber, TakesDecimalDigitsUpTo65535Only)
{
    const struct {
        const char* Text;
        bool Taken;
        uint16_t Port;
    } cases[] = {
        {"0", true, 0},      {"80", true, 80},   {"065535", true, 65535}, {"65535", true, 65535},
        {"65536", false, 0}, {"", false, 0},     {"-1", false, 0},        {"+80", false, 0},
        {" 80", false, 0},   {"80 ", false, 0},  {"http", false, 0},      {"0x50", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        uint16_t port = 7;
        EXPECT_EQ(ParsePortNumber(c.Text, port), c.Taken) << c.Text;
        EXPECT_EQ(port, c.Taken ? c.Port : 7) << c.Text;
    }
}

// What a lookup answers of the addresses the system lists for a name: all of
// them, in the system's order, each once (getaddrinfo lists an address once
// per socket type it knows), and none of a family that is neither.
TEST(ListedAddressTexts, KeepsEveryAddressOnceInTheSystemsOrder)
{
    const auto address = [](const char* text) {
        TIpAddress ip;
        EXPECT_TRUE(ParseIpAddress(text, ip)) << text;
        return ip;
    };
    const TIpAddress other; // a family that is neither, as the system may list
    const struct {
        std::vector<TIpAddress> Listed;
        int Result;
        std::vector<std::string> Texts;
    } cases[] = {
        {{address("::1"), address("127.0.0.1")}, 0, {"::1", "127.0.0.1"}},
        {{address("10.0.0.1"), address("::1"), address("127.0.0.1")}, 0, {"10.0.0.1", "::1", "127.0.0.1"}},
        {{other, address("::1"), address("fe80::2")}, 0, {"::1", "fe80::2"}},
        {{address("127.0.0.1"), address("::1"), address("127.0.0.1"), address("::1")}, 0, {"127.0.0.1", "::1"}},
        {{address("0:0:0:0:0:0:0:1"), address("::1")}, 0, {"::1"}},
        {{}, WsaError::NoData, {}},
        {{other}, WsaError::NoData, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        EXPECT_EQ(ListedAddressTexts(c.Listed, texts), c.Result) << ::testing::PrintToString(c.Texts);
        EXPECT_EQ(texts, c.Texts);
    }
}

// The host a TLS session checks: an address exactly when the whole text is one
// as the connect reads it (so "127.1" is checked as the 127.0.0.1 it reaches),
// checked by its bytes and never sent as SNI; anything else is a name, sent
// as SNI as it was given.
TEST(TlsHostName, IsAnAddressWhenTheWholeTextIsOneAndANameOtherwise)
{
    const struct {
        std::string Host;
        const char* Text;    // without brackets, as messages name it
        const char* Address; // as written back; empty for a name
    } cases[] = {
        {"localhost", "localhost", ""},
        {"LocalHost", "LocalHost", ""},
        {"www.example.com", "www.example.com", ""},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        // Every IPv4 form the connect takes.
        {"127.1", "127.1", "127.0.0.1"},
        {"1.2.3", "1.2.3", "1.2.0.3"},
        {"0x7f000001", "0x7f000001", "127.0.0.1"},
        {"2130706433", "2130706433", "127.0.0.1"},
        {"0177.0.0.01", "0177.0.0.01", "127.0.0.1"},
        {"123.456", "123.456", "123.0.1.200"}, // the last part fills three bytes
        // IPv6, bare or in a URL's brackets.
        {"::1", "::1", "::1"},
        {"[::1]", "::1", "::1"},
        {"[2001:DB8::0:1]", "2001:DB8::0:1", "2001:db8::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        // An IPv4-mapped address is an IPv6 one: its sixteen bytes are checked.
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        // Names, some of them of digits and dots only, yet no address.
        {"1.2.3.4.5", "1.2.3.4.5", ""},
        {"256.1.1.1", "256.1.1.1", ""},
        {"1.2.3.4.", "1.2.3.4.", ""},
        {"08", "08", ""},
        {"1.2.3.4x", "1.2.3.4x", ""},
        {"123.example", "123.example", ""},
        // The connect's parser stops at a blank; a host with more is no address.
        {"1.2.3.4 x", "1.2.3.4 x", ""},
        {"127.0.0.1\t", "127.0.0.1\t", ""},
        // What is not an IPv6 address stays as it is, a name.
        {"fe80::1%eth0", "fe80::1%eth0", ""},
        {"::ffff:1.2.3", "::ffff:1.2.3", ""},
        {"[::1", "[::1", ""},
        {"::1]", "::1]", ""},
        {"[localhost]", "localhost", ""},
    };
    for (const auto& c : cases) {
        const TTlsHostName host(c.Host);
        const bool address = *c.Address != '\0';
        EXPECT_EQ(host.Text(), c.Text) << c.Host;
        EXPECT_EQ(host.IsAddress(), address) << c.Host;
        EXPECT_EQ(IpAddressText(host.Address()), c.Address) << c.Host;
        EXPECT_EQ(host.ServerName(), address ? "" : c.Text) << c.Host;
    }
}

TEST(TlsHostName, RefusesAnEmptyHostAndAZeroByte)
{
    const std::string cases[] = {
        "", "[]", std::string("a\0b", 3), std::string("127.0.0.1\0.evil.test", 20), std::string("[::1\0]", 6),
    };
    for (const std::string& host : cases) {
        bool refused = false;
        try {
            TTlsHostName name(host);
        } catch (const ESocketException& e) {
            refused = true;
            EXPECT_EQ(std::string(e.what()).rfind("TLS: ", 0), 0u) << e.what();
        }
        EXPECT_TRUE(refused) << host.size() << " bytes";
    }
}
