// Certificates and the server end of TLS for the socket tests.
#include "TlsTestKit.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <fstream>
#include <pthread.h>
#include <stdexcept>

namespace {

std::string Reasons()
{
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        text += (text.empty() ? "" : "; ") + std::string(buffer);
    }
    return text;
}

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what + ": " + Reasons());
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("can't write " + path);
}

} // namespace

TCertSpec TCertSpec::Authority(const std::string& name)
{
    TCertSpec want;
    want.CommonName = name;
    want.IsAuthority = true;
    want.ValidToSeconds = 365L * 86400;
    return want;
}

TCertSpec TCertSpec::Localhost()
{
    TCertSpec want;
    want.DnsNames = {"localhost"};
    want.IpAddresses = {"127.0.0.1", "::1"};
    return want;
}

TTestCert::TTestCert(const TCertSpec& want, const TTestCert* issuer)
{
    static long serial = 1000;
    FKey = EVP_EC_gen("P-256");
    Check(FKey != nullptr, "key");
    FCert = X509_new();
    Check(FCert != nullptr, "certificate");
    X509_set_version(FCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(FCert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(FCert), want.ValidFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(FCert), want.ValidToSeconds);
    X509_set_pubkey(FCert, FKey);
    X509_NAME* name = X509_get_subject_name(FCert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tavelk tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(want.CommonName.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer->FCert : FCert;
    X509_set_issuer_name(FCert, X509_get_subject_name(signer));

    if (want.IsAuthority) {
        AddExtension(FCert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(FCert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(FCert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(FCert, signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(FCert, signer, NID_ext_key_usage, "serverAuth");
    }
    AddExtension(FCert, signer, NID_subject_key_identifier, "hash");
    if (issuer)
        AddExtension(FCert, signer, NID_authority_key_identifier, "keyid:always");
    std::string names;
    for (const std::string& dns : want.DnsNames)
        names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const std::string& ip : want.IpAddresses)
        names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!names.empty())
        AddExtension(FCert, signer, NID_subject_alt_name, names);

    Check(X509_sign(FCert, issuer ? issuer->FKey : FKey, EVP_sha256()) > 0, "signature");
}

TTestCert::~TTestCert()
{
    X509_free(FCert);
    EVP_PKEY_free(FKey);
}

std::string TTestCert::CertPem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, FCert);
    return BioText(bio);
}

std::string TTestCert::KeyPem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, FKey, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio);
}

void TTestCert::WriteCert(const std::string& path) const
{
    WriteText(path, CertPem());
}

void TTestCert::WriteKey(const std::string& path) const
{
    WriteText(path, KeyPem());
}

TTlsServerContext::TTlsServerContext(const TTestCert& cert, int minVersion, int maxVersion)
{
    FContext = SSL_CTX_new(TLS_server_method());
    Check(FContext != nullptr, "server context");
    if (minVersion != 0 && minVersion < TLS1_2_VERSION)
        SSL_CTX_set_security_level(FContext, 0); // old versions are refused at the default level
    if (minVersion != 0)
        SSL_CTX_set_min_proto_version(FContext, minVersion);
    if (maxVersion != 0)
        SSL_CTX_set_max_proto_version(FContext, maxVersion);
    Check(SSL_CTX_use_certificate(FContext, cert.Cert()) == 1, "server certificate");
    Check(SSL_CTX_use_PrivateKey(FContext, cert.Key()) == 1, "server key");
}

TTlsServerContext::~TTlsServerContext()
{
    SSL_CTX_free(FContext);
}

TTlsServerSide::TTlsServerSide(const TTlsServerContext& context, int fd)
{
    // OpenSSL writes to the socket with write(2), which raises SIGPIPE once
    // the client has gone. Blocked here, in the server's own thread, it stays
    // fatal for the test's main thread, where the socket under test must
    // never raise it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    FSsl = SSL_new(context.Get());
    if (FSsl)
        SSL_set_fd(FSsl, fd);
}

TTlsServerSide::~TTlsServerSide()
{
    SSL_free(FSsl);
}

void TTlsServerSide::NoteFailure()
{
    FFailure = Reasons();
}

bool TTlsServerSide::Accept()
{
    ERR_clear_error();
    if (FSsl && SSL_accept(FSsl) == 1)
        return true;
    NoteFailure();
    return false;
}

bool TTlsServerSide::WriteAll(const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(FSsl, data.data() + done, data.size() - done, &n) != 1) {
            NoteFailure();
            return false;
        }
        done += n;
    }
    return true;
}

std::string TTlsServerSide::ReadSome(size_t max)
{
    std::string buffer(max, '\0');
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(FSsl, buffer.data(), max, &n) != 1) {
        NoteFailure();
        return {};
    }
    buffer.resize(n);
    return buffer;
}

std::string TTlsServerSide::ReadExactly(size_t n)
{
    std::string all;
    while (all.size() < n) {
        const std::string piece = ReadSome(n - all.size());
        if (piece.empty())
            break;
        all += piece;
    }
    return all;
}

void TTlsServerSide::Shutdown()
{
    ERR_clear_error();
    SSL_shutdown(FSsl);
    ERR_clear_error();
}

bool TTlsServerSide::EndedByCloseNotify()
{
    char buffer[4096];
    for (;;) {
        size_t n = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(FSsl, buffer, sizeof buffer, &n);
        if (result == 1)
            continue;
        const bool closeNotify = SSL_get_error(FSsl, result) == SSL_ERROR_ZERO_RETURN;
        NoteFailure();
        return closeNotify;
    }
}

std::string TTlsServerSide::ServerName() const
{
    const char* name = SSL_get_servername(FSsl, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

std::string TTlsServerSide::Version() const
{
    return SSL_get_version(FSsl);
}
