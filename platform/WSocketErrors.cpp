// Error numbers and texts of the socket component.
#include "WSocketErrors.h"

#include "TWSocket.h"

#include <cerrno>
#include <netdb.h>

// Puts socket failures into the one Windows Sockets numbering and gives each number an English
// text. An errno value goes through WinsockErrorFromErrno and a getaddrinfo result through
// WinsockErrorFromLookup, which passes a system error on to the former; the number that comes out
// is what SocketErrorText takes. A refused connection, for example, goes from ECONNREFUSED to
// 10061 to "Connection refused". The three keep no state, so they may be called in any order and
// from any thread.
std::string SocketErrorText(int errorCode)
{
    switch (errorCode) {
    case 0: return "No Error";
    case 10004: return "Interrupted system call";
    case 10009: return "Bad file number";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Operation would block";
    case 10036: return "Operation now in progress";
    case 10037: return "Operation already in progress";
    case 10038: return "Socket operation on non-socket";
    case 10039: return "Destination address required";
    case 10040: return "Message too long";
    case 10041: return "Protocol wrong type for socket";
    case 10042: return "Protocol not available";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket type not supported";
    case 10045: return "Operation not supported on socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported by protocol family";
    case 10048: return "Address already in use";
    case 10049: return "Address not available";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Connection aborted";
    case 10054: return "Connection reset by peer";
    case 10055: return "No buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after socket shutdown";
    case 10059: return "Too many references: can't splice";
    case 10060: return "Connection timed out";
    case 10061: return "Connection refused";
    case 10062: return "Too many levels of symbolic links";
    case 10063: return "File name too long";
    case 10064: return "Host is down";
    case 10065: return "No route to host";
    case 10066: return "Directory not empty";
    case 10067: return "Too many processes";
    case 10068: return "Too many users";
    case 10069: return "Disc quota exceeded";
    case 10070: return "Stale NFS file handle";
    case 10071: return "Too many levels of remote in path";
    // Neither conversion below has a case that yields 10091, 10092 or 10093; the texts serve a
    // caller that brings such a number itself.
    case 10091: return "Network sub-system is unusable";
    case 10092: return "WinSock DLL cannot support this application";
    case 10093: return "WinSock not initialized";
    case 11001: return "Host not found";
    case 11002: return "Non-authoritative host not found";
    case 11003: return "Non-recoverable error";
    case 11004: return "No Data";
    // Ours, for TLS; see TWSocket.h.
    case TlsErrHandshake: return "TLS handshake failed";
    // The TlsErr constants share this switch with the numbers above, so each needs a value of its
    // own: a duplicate case label does not compile.
    case TlsErrCertExpired: return "Certificate has expired";
    case TlsErrCertNotYetValid: return "Certificate is not yet valid";
    case TlsErrCertSelfSigned: return "Untrusted certificate: self-signed";
    case TlsErrCertUnknownIssuer: return "Untrusted certificate: unknown issuer";
    case TlsErrCertWrongHost: return "Certificate does not match the host name";
    case TlsErrCertInvalid: return "Certificate verification failed";
    case TlsErrVersion: return "No TLS version in common (TLS 1.2 or later needed)";
    case TlsErrNotTls: return "Peer does not speak TLS";
    case TlsErrProtocol: return "TLS protocol error";
    // close_notify is TLS's own end mark. Without it a plain TCP close cannot be told from a
    // cut-off stream, hence a text apart from an ordinary close.
    case TlsErrTruncated: return "TLS connection closed without close_notify";
    case TlsErrSetup: return "TLS could not be set up";
    default: return "Not a WinSock error";
    }
}

// Takes the errno value as an argument, so the caller must save it before another call overwrites
// it. Several errno values may share one result, so the way back is not unique.
int WinsockErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    // The process's own limit and the system-wide one both come out as 10024.
    case EMFILE:
    case ENFILE: return 10024;
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second label would be a duplicate case
    // and stop the build.
    case EWOULDBLOCK:
#endif
    case EAGAIN: return 10035;
    // A non-blocking connect that is under way reports EINPROGRESS, so it arrives as 10036, where
    // Winsock's own connect gives 10035. Code that waits for a connection must take 10036 as
    // pending, not as failed.
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // Linux answers a send on a connection the peer has reset with EPIPE.
    case EPIPE:
    case ECONNRESET: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    // An errno value without a counterpart passes through unchanged, so the number is still there
    // to report; EIO, 5 on Linux, stays 5 and its text is "Not a WinSock error".
    default: return err;
    }
}

// eaiCode is getaddrinfo's return value, a numbering separate from errno; sysErrno counts only
// when that value is EAI_SYSTEM.
int WinsockErrorFromLookup(int eaiCode, int sysErrno)
{
    switch (eaiCode) {
    case 0: return 0;
    // An unknown name and a name without a usable address are the same to the caller: host not
    // found.
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return 11001;
    // A temporary failure: the same lookup may succeed later, unlike the 11003 below.
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_FAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_BADFLAGS: return 10022;
    case EAI_MEMORY: return 10055;
    case EAI_SYSTEM: return WinsockErrorFromErrno(sysErrno);
    // Unlike the errno conversion, an unknown code is not passed through: EAI numbers mean nothing
    // in the Winsock numbering, and glibc's are negative.
    default: return 11003;
    }
}
