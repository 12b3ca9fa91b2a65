// TWSocket: an asynchronous TCP client socket on the event loop. Every event
// arrives on the loop's thread with the sender and a 16-bit error word in the
// Windows Sockets numbering (0 = success; numbers and texts in SocketErrors.h).
// Its rules are written once (TWSocket.cpp) over a back end per system
// (SocketBackEnd.h: posix/ non-blocking sockets and socket notifiers, win/
// WSAAsyncSelect); the face names no type of any system.
//
// A connection can run TLS, with the same events and the same non-blocking
// behaviour: switched on before Connect (SetTls), or started on a connection
// that is already open (StartTls, for a tunnel through a proxy). The server's
// certificate is always verified, against the system's authorities and those
// added with AddTrustedCaFile, with the host name checked; there is no way
// to switch that off.
#pragma once

#include "SocketErrors.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TWSocket {
public:
    using TSocketEvent = std::function<void(TWSocket* Sender, uint16_t Error)>;
    using TBgExceptionEvent = std::function<void(TWSocket* Sender, std::exception_ptr E)>;

    // Name resolution seams: return 0 and the addresses' texts, or a Windows
    // Sockets error number (11001 for an unknown host). They run off the event
    // loop thread. Tests replace them to make a lookup fail, or give a name
    // several addresses, without any query leaving the machine. The system's
    // resolver answers every address of both families, in its own order.
    using TResolver = std::function<int(const std::string& host, std::string& address)>;
    using TListResolver = std::function<int(const std::string& host, std::vector<std::string>& addresses)>;
    // A resolver of one address: its answer is a list of one.
    static void SetResolver(TResolver resolver); // empty restores the system resolver
    static void SetListResolver(TListResolver resolver); // likewise

    TWSocket();
    ~TWSocket();
    TWSocket(const TWSocket&) = delete;
    TWSocket& operator=(const TWSocket&) = delete;

    // Settings that may change only while the socket is closed
    // ("Cannot change Addr if not closed", likewise Port and Proto).
    const std::string& Addr() const;
    void SetAddr(const std::string& value);
    const std::string& Port() const;
    void SetPort(const std::string& value);
    const std::string& Proto() const;
    void SetProto(const std::string& value);

    // The last lookup's addresses, each once, in the resolver's order;
    // DnsResult is the first of them.
    const std::string& DnsResult() const;
    const std::vector<std::string>& DnsResults() const;
    int LastError() const;
    // LastError's text; for a TLS failure with OpenSSL's reason added, e.g.
    // "Certificate has expired (certificate has expired, host 'localhost')".
    std::string LastErrorText() const;
    bool MultiThreaded() const;
    void SetMultiThreaded(bool value);

    void DnsLookup(const std::string& hostName);
    void Connect();
    // Connects to the first of several numeric addresses of one host that
    // accepts, with Port, Proto and TLS as for Connect (TLS checks
    // TlsHostName, else Addr). The families take turns, starting with the
    // first address's; the next address is tried at once when one fails, and
    // beside it after AttemptDelay while one is still pending. The first TCP
    // connection to stand wins and the others are closed; TLS runs on the
    // winner only. The events are those of Connect: one OnSessionConnected,
    // with 0 (Addr is then the winner's address) or the error of the last
    // attempt to fail, followed by the close. Raises ESocketException for
    // wrong settings or an address that is no number; failures of the
    // attempts themselves, even those known at once, come as events.
    void ConnectToAny(const std::vector<std::string>& addresses);
    // Milliseconds a pending attempt of ConnectToAny has before the next one
    // starts beside it (250 by default; kept across connections).
    int AttemptDelay() const;
    void SetAttemptDelay(int ms);
    // After a connect that failed on every address it tried: how many those
    // were (1 for Connect). 0 while connecting and once connected.
    int AddressesTried() const;
    void Close();
    // Up to size bytes; 0 when the peer closed; -1 when nothing can be read
    // (LastError 10035 when simply nothing is waiting).
    int Receive(void* buffer, int size);
    void Send(const void* data, int length);
    void PumpMessages();

    // ---- TLS ----
    // Whether the next Connect runs TLS. Changes only while closed ("Cannot
    // change Tls if not closed"); forgotten at the close, like Addr. With TLS,
    // OnSessionConnected fires when the handshake is done and the certificate
    // verified (Error 0), or with the connect's or the handshake's error
    // (TlsErr...), after which the socket closes itself and fires
    // OnSessionClosed with Error 0, as after a refused connect. Send and
    // Receive work only after that event, on plaintext.
    bool Tls() const;
    void SetTls(bool value);
    // The name the certificate must carry, also sent to the server (SNI); a
    // numeric address, in any form Addr takes ("127.1", "[::1]"), is checked
    // against the certificate's addresses instead and not sent.
    // Empty: Connect checks against Addr. Changes while no TLS has started;
    // forgotten at the close.
    const std::string& TlsHostName() const;
    void SetTlsHostName(const std::string& value);
    // Starts TLS on the open plain connection, typically after a proxy has
    // answered CONNECT. Needs TlsHostName and an empty send queue (everything
    // sent has been reported by OnDataSent); raises ESocketException otherwise.
    // The handshake begins from the event loop, never inside this call; its
    // outcome arrives as OnSessionConnected, as with SetTls. Callable from
    // inside OnDataAvailable: no further plaintext is offered to the handler.
    void StartTls();
    // "TLSv1.3" or "TLSv1.2" once the handshake is done, else empty.
    std::string TlsProtocol() const;
    // Whether the running connection's handshake took up a session kept from
    // an earlier connection to the same host name and port, made under the
    // same trusted authorities, instead of a full exchange; false before the
    // handshake is done and without TLS. Such a connection was checked as a
    // full one was before it; every other gets the full handshake.
    bool TlsResumed() const;

    // Certificates of a PEM file, trusted by every later handshake of the
    // process beside the system's authorities. Raises ESocketException when
    // the file holds no readable certificate.
    static void AddTrustedCaFile(const std::string& path);
    // Back to the system's authorities alone.
    static void ClearTrustedCaFiles();
    // A number that changes whenever the trusted authorities do: what was
    // verified under one value may not hold under the next (a connection kept
    // open for later requests, for instance).
    static unsigned TrustSettings();

    TSocketEvent OnDnsLookupDone;
    TSocketEvent OnSessionConnected;
    TSocketEvent OnDataAvailable;
    TSocketEvent OnDataSent;
    TSocketEvent OnSessionClosed;
    TBgExceptionEvent OnBgException;

private:
    struct TImpl;
    std::unique_ptr<TImpl> Impl;
};
