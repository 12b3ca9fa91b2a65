// The TLS engine of TWSocket: one client session working on memory buffers,
// with no socket and no event loop of its own. The socket feeds it the bytes it
// received and sends what it produced; that keeps every wait, every event and
// every system call in TWSocket, and the TLS library never writes to a socket
// itself (where a peer's reset would raise SIGPIPE). Each system implements it
// with its own library (posix/TlsSession.cpp: OpenSSL); the error numbers are
// the TlsErr... of SocketErrors.h on every system.
//
// Certificates are always verified: against the system's trusted authorities
// and the extra ones added with AddTrustedCaFile, with the host name (or
// address) checked; TLS 1.2 is the oldest version spoken.
//
// A session the server agreed to is kept for the process and offered again to
// the same host and port, so that the next connection there can skip the
// certificate exchange and its checks. It is kept under the host name exactly
// as it was checked (TTlsHostName's text) and the trust settings it was
// checked under: a session is only ever offered where the same check, against
// the same authorities, has passed before. Another name, or the authorities
// changed by AddTrustedCaFile or ClearTrustedCaFiles, gets a full handshake
// with every check.
#pragma once

#include "TlsHostName.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TTlsSession {
public:
    // Adds the certificates of a PEM file to the authorities trusted by every
    // later handshake of the process. Raises ESocketException when the file
    // holds no certificate that can be read.
    static void AddTrustedCaFile(const std::string& path);
    // Back to the system's authorities alone.
    static void ClearTrustedCaFiles();

    // host: a DNS name, sent in the handshake (SNI) and checked against the
    // certificate's names; or a numeric address, checked against its
    // addresses. TTlsHostName has made that choice, for every system alike.
    // port: the one the connection goes to; with the host, what a kept
    // session is offered for. Raises ESocketException when TLS cannot be set
    // up.
    TTlsSession(const TTlsHostName& host, uint16_t port);
    // The same for a host given as text, prepared by TTlsHostName (which
    // raises ESocketException when no host is given).
    TTlsSession(const std::string& host, uint16_t port) : TTlsSession(TTlsHostName(host), port) {}
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    // Ciphertext received from the peer, and the end of it.
    void PutInput(const char* data, size_t length);
    void PutEndOfInput();
    // Appends the ciphertext waiting to be sent to out.
    void TakeOutput(std::string& out);
    // Received bytes that TLS holds and has not yet handed out: plaintext, or
    // records still to be opened. The socket cannot see them any more, so it
    // must look again by itself when they are there.
    bool HasBufferedInput() const;

    enum class TStep { Done, NeedInput, Failed };
    // Moves the handshake on with the input given so far. Done only once the
    // peer's certificate has been verified.
    TStep Handshake();
    bool HandshakeDone() const { return Established; }

    // Plaintext: bytes copied (> 0), 0 when the peer ended TLS with its
    // close_notify, NeedInput (-1) when more ciphertext is needed, Failed (-2)
    // with Error() set (also for an end of input without close_notify).
    static constexpr int NeedInput = -1;
    static constexpr int Failed = -2;
    // A call gives the plaintext of about one record (up to 16 KiB) however
    // large the buffer: the socket offers its whole read-ahead room and calls
    // again while the session has more.
    int Read(void* buffer, int size);
    // Seals plaintext into records that join the output. False with Error() set
    // when the session cannot send any more.
    bool Write(const char* data, size_t length);
    // Queues our close_notify, when the session is in a state to send one.
    void Shutdown();

    // Error number of the last failure (the 12001.. range of SocketErrorText)
    // and the detail that goes with it, from the TLS library.
    int Error() const { return ErrorCode; }
    const std::string& ErrorText() const { return ErrorDetail; }
    // "TLSv1.3" and so on once the handshake is done.
    std::string Protocol() const;
    // Whether the handshake, done, took up a session kept from an earlier
    // connection instead of a full exchange; false before.
    bool Resumed() const;

private:
    int Fail(int sslResult);
    void SetFailure(int code, const std::string& detail);

    struct TSsl; // the TLS library's own session state
    std::unique_ptr<TSsl> Ssl;
    TTlsHostName Host;
    uint16_t Port;
    bool Established = false;
    bool Broken = false; // a fatal error: no shutdown may follow it
    int ErrorCode = 0;
    std::string ErrorDetail;
};
