// Error numbers of the socket component: the text table, the same on every
// system.
#include "SocketErrors.h"

#include <gtest/gtest.h>

// Both tests run a table of number and text pairs through SocketErrorText and compare each result
// with the expected wording. The first covers numbers from 10004 to 11004, the second the TLS
// numbers 12001 to 12012. Each table also holds numbers that must give the fallback text.
TEST(SocketErrorText, GivesTheFixedTextOrNotAWinSockError)
{
    // Most fallback rows sit right beside a known number: 10072 follows 10071, 10090 comes before
    // 10091, 10094 follows 10093, and 11000 and 11005 enclose 11001 to 11004. A range bound that
    // is off by one therefore shows here.
    const struct {
        int Code;
        const char* Text;
    } cases[] = {
        {0, "No Error"},
        {10004, "Interrupted system call"},
        {10035, "Operation would block"},
        {10047, "Address family not supported by protocol family"},
        {10051, "Network is unreachable"},
        {10054, "Connection reset by peer"},
        {10059, "Too many references: can't splice"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network sub-system is unusable"},
        {10092, "WinSock DLL cannot support this application"},
        {10093, "WinSock not initialized"},
        {11001, "Host not found"},
        {11002, "Non-authoritative host not found"},
        {11003, "Non-recoverable error"},
        {11004, "No Data"},
        // Gaps and neighbours of the table.
        {-1, "Not a WinSock error"},
        {1, "Not a WinSock error"},
        {10000, "Not a WinSock error"},
        {10072, "Not a WinSock error"},
        {10090, "Not a WinSock error"},
        {10094, "Not a WinSock error"},
        {11000, "Not a WinSock error"},
        {11005, "Not a WinSock error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SocketErrorText(c.Code), c.Text) << c.Code;
}

// Our own numbers for TLS failures, fixed because users see them ("...
// (Error #12002)"), with a text that says why.
TEST(SocketErrorText, NamesTheTlsFailures)
{
    // 12000 and 12013 lie just outside the run on either side, so a TLS range that is one too wide
    // fails.
    const struct {
        int Code;
        const char* Text;
    } cases[] = {
        {12001, "TLS handshake failed"},
        {12002, "Certificate has expired"},
        {12003, "Certificate is not yet valid"},
        {12004, "Untrusted certificate: self-signed"},
        {12005, "Untrusted certificate: unknown issuer"},
        {12006, "Certificate does not match the host name"},
        {12007, "Certificate verification failed"},
        {12008, "No TLS version in common (TLS 1.2 or later needed)"},
        {12009, "Peer does not speak TLS"},
        {12010, "TLS protocol error"},
        {12011, "TLS connection closed without close_notify"},
        {12012, "TLS could not be set up"},
        {12000, "Not a WinSock error"},
        {12013, "Not a WinSock error"},
    };
    // A mismatch does not stop the loop, so one run lists every wrong row by its number.
    for (const auto& c : cases)
        EXPECT_EQ(SocketErrorText(c.Code), c.Text) << c.Code;
}
