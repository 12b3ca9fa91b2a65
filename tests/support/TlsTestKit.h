// Test-side TLS: certificates made on the spot (an authority, server
// certificates it signs or that sign themselves, with the names, addresses and
// validity each case needs), and the server end of a TLS connection on an
// accepted socket, blocking, for the scripts of TLoopbackServer. EC P-256 keys
// keep the making fast.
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

#include <string>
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

// A server context with one certificate (and the authorities that complete
// its chain), limited to the given protocol versions (0: OpenSSL's defaults).
class TTlsServerContext {
public:
    explicit TTlsServerContext(const TTestCert& cert, int minVersion = 0, int maxVersion = 0);
    ~TTlsServerContext();
    TTlsServerContext(const TTlsServerContext&) = delete;
    TTlsServerContext& operator=(const TTlsServerContext&) = delete;
    SSL_CTX* Get() const { return FContext; }

private:
    SSL_CTX* FContext = nullptr;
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
    // OpenSSL's reasons for the last failure.
    const std::string& Failure() const { return FFailure; }

private:
    void NoteFailure();
    SSL* FSsl = nullptr;
    std::string FFailure;
};
