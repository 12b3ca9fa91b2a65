// The translation of the POSIX system's error codes into the Windows Sockets
// numbering of the socket component.
#include "SocketErrors.h"
#include "posix/SystemErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>

// The tests check two translations into the socket component's numbers: errno values through
// WinsockErrorFromErrno, and resolver results through WinsockErrorFromLookup, which also takes an
// errno. A sweep over small errno values ties the first translation to the texts of
// SocketErrorText.
TEST(WinsockErrorFromErrno, MapsTheConnectionErrors)
{
    // Two codes may share a number: ECONNRESET and EPIPE both become 10054.
    const struct {
        int Errno;
        int Winsock;
    } cases[] = {
        {0, 0},
        {ECONNREFUSED, 10061},
        {ETIMEDOUT, 10060},
        {ENETUNREACH, 10051},
        {EHOSTUNREACH, 10065},
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {ECONNABORTED, 10053},
        {EAGAIN, 10035},
        {EINPROGRESS, 10036},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {ENOTCONN, 10057},
        {EMFILE, 10024},
        {EINVAL, 10022},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WinsockErrorFromErrno(c.Errno), c.Winsock) << c.Errno;
}

TEST(WinsockErrorFromErrno, EveryTranslatedNumberHasATextAndOthersPassThrough)
{
    // A value that comes back unchanged must have no text, and a translated one must have one. A
    // translation to a number the text table lacks fails here.
    for (int err = 1; err < 200; ++err) {
        const int mapped = WinsockErrorFromErrno(err);
        if (mapped == err)
            EXPECT_EQ(SocketErrorText(mapped), "Not a WinSock error") << err;
        else
            EXPECT_NE(SocketErrorText(mapped), "Not a WinSock error") << err << " -> " << mapped;
    }
}

TEST(WinsockErrorFromLookup, MapsTheResolverResults)
{
    // The errno column is filled only for EAI_SYSTEM, where ECONNREFUSED must give 10061, as it
    // does in the first test.
    const struct {
        int Eai;
        int Errno;
        int Winsock;
    } cases[] = {
        {0, 0, 0},
        {EAI_NONAME, 0, 11001},
        {EAI_NODATA, 0, 11001},
        {EAI_AGAIN, 0, 11002},
        {EAI_FAIL, 0, 11003},
        {EAI_MEMORY, 0, 10055},
        {EAI_FAMILY, 0, 10047},
        {EAI_SYSTEM, ECONNREFUSED, 10061},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WinsockErrorFromLookup(c.Eai, c.Errno), c.Winsock) << c.Eai;
}
