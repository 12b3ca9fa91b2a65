// Test-side TLS: certificates made on the spot (an authority, server
// certificates it signs or that sign themselves, with the names, addresses and
// validity each case needs), and the server end of a TLS connection on an
// accepted socket, blocking, for the scripts of TLoopbackServer, and a server
// that takes a series of connections on one port, for the resumption of
// sessions. EC P-256 keys keep the making fast.
//
//   TTestCert ca(TCertSpec::Authority("Test CA"));
//   TTestCert server(TCertSpec::Localhost(), &ca);
//   ca.WriteCert(dir + "/ca.pem");                  // for TWSocket::AddTrustedCaFile
//   TTlsServerContext context(server);
//   TLoopbackServer peer("127.0.0.1", [&](int fd) {
//       TTlsServerSide tls(context, fd);
//       if (tls.Accept()) tls.WriteAll("hello"), tls.Shutdown();
//   });
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct TCertSpec {
    std::string CommonName = "localhost";
    std::vector<std::string> DnsNames;    // subjectAltName DNS entries
    std::vector<std::string> IpAddresses; // subjectAltName IP entries
    long ValidFromSeconds = -3600;         // relative to now
    long ValidToSeconds = 30L * 86400;
    bool IsAuthority = false;

    static TCertSpec Authority(const std::string& name);
    // DNS localhost, IP 127.0.0.1 and ::1.
    static TCertSpec Localhost();
};

class TTestCert {
public:
    // Signed by issuer, or by itself without one.
    explicit TTestCert(const TCertSpec& want, const TTestCert* issuer = nullptr);
    ~TTestCert();
    TTestCert(const TTestCert&) = delete;
    TTestCert& operator=(const TTestCert&) = delete;

    X509* Cert() const { return FCert; }
    EVP_PKEY* Key() const { return FKey; }
    std::string CertPem() const;
    std::string KeyPem() const;
    void WriteCert(const std::string& path) const;
    void WriteKey(const std::string& path) const;

private:
    X509* FCert = nullptr;
    EVP_PKEY* FKey = nullptr;
};

struct TTlsServerOptions {
    int MinVersion = 0; // 0: OpenSSL's defaults
    int MaxVersion = 0;
    // How the server lets a client resume a session: tickets it issues
    // (TLS 1.2 and 1.3), or the session IDs of its own cache (TLS 1.2; TLS 1.3
    // then issues tickets that name cache entries). Both off: it issues
    // nothing, and every handshake is full.
    bool Tickets = true;
    bool SessionCache = true;
};

// A server context with one certificate (and the authorities that complete
// its chain), limited to the given protocol versions (0: OpenSSL's defaults).
// It notes the session IDs it issued, and whether a client's hello offered a
// session to resume (TTlsServerSide::Offered).
class TTlsServerContext {
public:
    explicit TTlsServerContext(const TTestCert& cert, int minVersion = 0, int maxVersion = 0);
    TTlsServerContext(const TTestCert& cert, const TTlsServerOptions& options);
    ~TTlsServerContext();
    TTlsServerContext(const TTlsServerContext&) = delete;
    TTlsServerContext& operator=(const TTlsServerContext&) = delete;
    SSL_CTX* Get() const { return FContext; }

    void NoteIssued(const std::string& sessionId) const;
    bool Issued(const std::string& sessionId) const;

private:
    SSL_CTX* FContext = nullptr;
    mutable std::mutex FLock;
    mutable std::set<std::string> FIssued;
};

// The server end of one accepted connection. Blocking, bounded by the
// socket's time-outs; every call reports failure instead of throwing.
class TTlsServerSide {
public:
    TTlsServerSide(const TTlsServerContext& context, int fd);
    ~TTlsServerSide();
    TTlsServerSide(const TTlsServerSide&) = delete;
    TTlsServerSide& operator=(const TTlsServerSide&) = delete;

    bool Accept();
    bool WriteAll(const std::string& data);
    // Up to max bytes; empty at the end or on failure.
    std::string ReadSome(size_t max = 65536);
    // Exactly n bytes, or what came before the end.
    std::string ReadExactly(size_t n);
    // Sends close_notify.
    void Shutdown();
    // Reads until the client's end; true when that end was its close_notify.
    bool EndedByCloseNotify();
    // The name the client sent (SNI); empty when it sent none.
    std::string ServerName() const;
    std::string Version() const;
    // Whether the client's hello offered a session to resume: a TLS 1.3
    // pre-shared key, a TLS 1.2 ticket, or a session ID this context issued
    // (a TLS 1.3 client sends a random one of those anyway).
    bool Offered() const { return FOffered; }
    // Whether the handshake resumed a session.
    bool Resumed() const;
    // OpenSSL's reasons for the last failure.
    const std::string& Failure() const { return FFailure; }

private:
    friend struct TClientHelloCheck;
    void NoteFailure();
    const TTlsServerContext& FContext;
    SSL* FSsl = nullptr;
    bool FOffered = false;
    std::string FFailure;
};

// A TLS server on 127.0.0.1 that takes a number of connections on one port,
// one after another. Each turn's context comes from contextOf (nullptr: the
// turn reads the client's hello and resets the connection); it notes what
// the handshake was, then script serves the connection. Every wait is
// bounded (an accept 10 s, the socket's calls 5 s); the destructor wakes
// the thread and waits for it.
class TTlsSeriesServer {
public:
    struct TServed {
        bool Accepted = false;
        bool Offered = false;
        bool Resumed = false;
        std::string Version;
        std::string ServerName;
        std::string Failure;
    };
    using TContextOf = std::function<const TTlsServerContext*(int turn)>;
    using TScript = std::function<void(TTlsServerSide& tls, int turn)>;

    TTlsSeriesServer(int connections, TContextOf contextOf, TScript script);
    ~TTlsSeriesServer();
    TTlsSeriesServer(const TTlsSeriesServer&) = delete;
    TTlsSeriesServer& operator=(const TTlsSeriesServer&) = delete;

    std::string Port() const { return std::to_string(FPort); }
    // What the first n turns saw, once they are through their handshake (at
    // most limitMs later); fewer when the time ran out.
    std::vector<TServed> Served(size_t n, int limitMs = 5000) const;

private:
    void Run(int connections, const TContextOf& contextOf, const TScript& script);
    int FListener = -1;
    int FWake = -1;
    int FPort = 0;
    mutable std::mutex FLock;
    std::vector<TServed> FServed;
    std::thread FThread;
};
