// The socket component's failures: the error numbers in the Windows Sockets
// numbering (10061 for a refused connect, 11001 for an unknown host, ...,
// because that is what the HTTP client shows its users), our own numbers for
// TLS, their fixed English texts, and the exception that carries a number.
// One place for all of them, used by the socket and by its TLS engine alike,
// on every system.
#pragma once

#include "Exception.h"

#include <string>

// A failure of the socket component. ErrorCode is the number of the system
// call or TLS step that failed (the one the message ends with, as in
// "Connect: connect: Connection refused (Error #10061)"), or 0 when the call
// was refused for its arguments or settings before the system was asked.
class ESocketException : public Exception {
public:
    explicit ESocketException(std::string message, int errorCode = 0);

    int ErrorCode = 0;
};

// Fixed English text for an error number; "Not a WinSock error" for unknown ones.
std::string SocketErrorText(int errorCode);

// The Windows Sockets numbers that the socket itself produces, named (in a
// namespace, because the Windows headers define macros of the system's names).
namespace WsaError {
constexpr int InvalidArgument = 10022;
constexpr int WouldBlock = 10035;
constexpr int ConnectionReset = 10054;
constexpr int NotConnected = 10057;
constexpr int TimedOut = 10060;
constexpr int ConnectionRefused = 10061;
constexpr int HostUnreachable = 10065;
constexpr int HostNotFound = 11001;
constexpr int NoData = 11004;
} // namespace WsaError

// TLS failures, numbered after the Windows Sockets errors. They arrive as the
// Error of OnSessionConnected (handshake, certificate) or OnSessionClosed
// (TLS ended badly), and in LastError; SocketErrorText gives the texts below,
// LastErrorText adds the TLS library's own reason.
constexpr int TlsErrHandshake = 12001;        // "TLS handshake failed"
constexpr int TlsErrCertExpired = 12002;      // "Certificate has expired"
constexpr int TlsErrCertNotYetValid = 12003;  // "Certificate is not yet valid"
constexpr int TlsErrCertSelfSigned = 12004;   // "Untrusted certificate: self-signed"
constexpr int TlsErrCertUnknownIssuer = 12005; // "Untrusted certificate: unknown issuer"
constexpr int TlsErrCertWrongHost = 12006;    // "Certificate does not match the host name"
constexpr int TlsErrCertInvalid = 12007;      // "Certificate verification failed"
constexpr int TlsErrVersion = 12008;          // "No TLS version in common (TLS 1.2 or later needed)"
constexpr int TlsErrNotTls = 12009;           // "Peer does not speak TLS"
constexpr int TlsErrProtocol = 12010;         // "TLS protocol error"
constexpr int TlsErrTruncated = 12011;        // "TLS connection closed without close_notify"
constexpr int TlsErrSetup = 12012;            // "TLS could not be set up"
