// Certificates and the server end of TLS for the socket tests.
#include "TlsTestKit.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <pthread.h>
#include <stdexcept>

namespace {

// Builds throwaway certificates and plays the server end of TLS on loopback sockets. A certificate
// is signed by itself or by another one, and a server context takes its certificate and key from
// it. A session object on top of that context runs one connection; its handshake notes the session
// id in the context, where the client hello callback of a later connection looks it up. The series
// server runs connections one after another on its own thread and keeps a locked list of results
// that a test can wait for.
std::string Reasons()
{
    std::string text;
    // Taking entries off empties this thread's OpenSSL error queue, so a second call in a row
    // returns an empty text.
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
    // Gives OpenSSL both certificates, because values such as "hash" and "keyid:always" are
    // computed from the subject's key and the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    // The certificate takes a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Takes over the BIO and frees it. The data pointer leads into the BIO's own memory, so the text
// is copied out first.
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

// The steps build on each other: the public key must be set before its identifier is hashed, the
// subject name before a self-signed certificate copies it as issuer, and everything before the
// signature. The issuer is only used during construction.
TTestCert::TTestCert(const TCertSpec& want, const TTestCert* issuer)
{
    // Counts up across the process, so certificates from one issuer differ in serial number; the
    // first gets 1001.
    static long serial = 1000;
    FKey = EVP_EC_gen("P-256");
    Check(FKey != nullptr, "key");
    FCert = X509_new();
    Check(FCert != nullptr, "certificate");
    // Version numbers count from zero: 2 means X.509 v3, which extensions require.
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

    // X509_sign returns the signature's length, hence the test for more than zero. It comes last
    // because the signature covers all the fields above.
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

// Looks at the client's hello for a session it offers.
struct TClientHelloCheck {
    // Only observes: it returns success on both paths, so the handshake goes on as it would
    // without it.
    static int Run(SSL* ssl, int*, void* arg)
    {
        auto* side = static_cast<TTlsServerSide*>(SSL_get_app_data(ssl));
        const auto* context = static_cast<const TTlsServerContext*>(arg);
        if (!side)
            return SSL_CLIENT_HELLO_SUCCESS;
        const unsigned char* data = nullptr;
        size_t length = 0;
        const bool psk = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &length) == 1;
        // An empty ticket extension merely says that the client supports tickets; only one with
        // content offers a session.
        const bool ticket = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &length) == 1
            && length > 0;
        length = SSL_client_hello_get0_session_id(ssl, &data);
        // A TLS 1.3 client may send a random session id for compatibility, so an id counts as an
        // offer only if this context noted it earlier.
        const bool issuedId = length > 0
            && context->Issued(std::string(reinterpret_cast<const char*>(data), length));
        side->FOffered = psk || ticket || issuedId;
        return SSL_CLIENT_HELLO_SUCCESS;
    }
};

TTlsServerContext::TTlsServerContext(const TTestCert& cert, int minVersion, int maxVersion)
    : TTlsServerContext(cert, TTlsServerOptions{minVersion, maxVersion})
{
}

TTlsServerContext::TTlsServerContext(const TTestCert& cert, const TTlsServerOptions& options)
{
    FContext = SSL_CTX_new(TLS_server_method());
    Check(FContext != nullptr, "server context");
    if (options.MinVersion != 0 && options.MinVersion < TLS1_2_VERSION)
        SSL_CTX_set_security_level(FContext, 0); // old versions are refused at the default level
    if (options.MinVersion != 0)
        SSL_CTX_set_min_proto_version(FContext, options.MinVersion);
    if (options.MaxVersion != 0)
        SSL_CTX_set_max_proto_version(FContext, options.MaxVersion);
    if (!options.Tickets)
        SSL_CTX_set_options(FContext, SSL_OP_NO_TICKET);
    if (!options.SessionCache)
        SSL_CTX_set_session_cache_mode(FContext, SSL_SESS_CACHE_OFF);
    // In TLS 1.3 SSL_OP_NO_TICKET only switches to stateful tickets, so the number sent must be
    // zero as well to leave the client nothing to resume.
    if (!options.Tickets && !options.SessionCache)
        SSL_CTX_set_num_tickets(FContext, 0);
    // The callback receives this object's address, so the object must stay in place while
    // handshakes use the context.
    SSL_CTX_set_client_hello_cb(FContext, TClientHelloCheck::Run, this);
    Check(SSL_CTX_use_certificate(FContext, cert.Cert()) == 1, "server certificate");
    Check(SSL_CTX_use_PrivateKey(FContext, cert.Key()) == 1, "server key");
}

void TTlsServerContext::NoteIssued(const std::string& sessionId) const
{
    std::lock_guard<std::mutex> guard(FLock);
    FIssued.insert(sessionId);
}

bool TTlsServerContext::Issued(const std::string& sessionId) const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FIssued.count(sessionId) > 0;
}

TTlsServerContext::~TTlsServerContext()
{
    SSL_CTX_free(FContext);
}

TTlsServerSide::TTlsServerSide(const TTlsServerContext& context, int fd) : FContext(context)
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
    if (FSsl) {
        // SSL_set_fd leaves ownership of the descriptor with the caller; freeing the SSL object
        // doesn't close it.
        SSL_set_fd(FSsl, fd);
        // This is how the hello callback finds the object to mark, so it has to be set before
        // Accept.
        SSL_set_app_data(FSsl, this);
    }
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
    // Old entries are dropped so that a failure reports only this handshake's reasons.
    ERR_clear_error();
    if (FSsl && SSL_accept(FSsl) == 1) {
        unsigned int length = 0;
        const unsigned char* id = SSL_SESSION_get_id(SSL_get_session(FSsl), &length);
        if (length > 0)
            FContext.NoteIssued(std::string(reinterpret_cast<const char*>(id), length));
        return true;
    }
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

// Returns what one read delivers, up to max bytes. An empty result means that the client closed,
// the read timed out or it failed; after an orderly close the failure text can be empty too.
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

// Comes back short when the stream ends early: if 10 bytes are wanted and the client closes after
// 4, those 4 are returned.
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
    // A single call sends our close_notify without waiting for the client's.
    SSL_shutdown(FSsl);
    ERR_clear_error();
}

// Reads and discards remaining data until the stream ends, then tells an orderly TLS close from a
// bare disconnect, a timeout or an error.
bool TTlsServerSide::EndedByCloseNotify()
{
    char buffer[4096];
    for (;;) {
        size_t n = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(FSsl, buffer, sizeof buffer, &n);
        if (result == 1)
            continue;
        // Must come before NoteFailure, since SSL_get_error looks at the error queue that
        // NoteFailure empties.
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

bool TTlsServerSide::Resumed() const
{
    return FSsl && SSL_session_reused(FSsl) == 1;
}

// ---- A series of connections ----------------------------------------------------

TTlsSeriesServer::TTlsSeriesServer(int connections, TContextOf contextOf, TScript script)
{
    // The port stays 0, so the kernel picks a free one, which getsockname reads back.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    // Non-blocking, so that accept can't hang if the client vanishes after poll reported it.
    // Accepted sockets don't inherit this on Linux and block as usual.
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FListener < 0 || FWake < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&where), length) != 0
        || ::listen(FListener, 8) != 0 || getsockname(FListener, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        if (FListener >= 0)
            ::close(FListener);
        if (FWake >= 0)
            ::close(FWake);
        throw std::runtime_error("TTlsSeriesServer: can't listen on 127.0.0.1");
    }
    FPort = ntohs(where.sin_port);
    // Started last, once the sockets and the port that it relies on are set.
    FThread = std::thread([this, connections, contextOf = std::move(contextOf), script = std::move(script)] {
        Run(connections, contextOf, script);
    });
}

// The write wakes a thread waiting in poll. A connection being served isn't interrupted: join
// waits for it, and the sockets are closed only afterwards because the thread uses them.
TTlsSeriesServer::~TTlsSeriesServer()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FWake, &one, sizeof one);
    FThread.join();
    ::close(FListener);
    ::close(FWake);
}

void TTlsSeriesServer::Run(int connections, const TContextOf& contextOf, const TScript& script)
{
    for (int turn = 0; turn < connections; ++turn) {
        pollfd p[2] = {{FListener, POLLIN, 0}, {FWake, POLLIN, 0}};
        // Ten seconds without a client end the series, and so does the wake event, even when a
        // client is waiting too.
        if (poll(p, 2, 10000) <= 0 || p[1].revents != 0)
            return;
        const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Bounds each blocking socket read or write to five seconds, so a silent client can't
        // stall the thread for good.
        const timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        TServed served;
        // A null context for this turn means that the connection is to be reset without a
        // handshake.
        if (const TTlsServerContext* context = contextOf(turn)) {
            TTlsServerSide tls(*context, fd);
            served.Accepted = tls.Accept();
            served.Offered = tls.Offered();
            served.Resumed = tls.Resumed();
            served.Version = tls.Version();
            served.ServerName = tls.ServerName();
            served.Failure = tls.Failure();
            {
                std::lock_guard<std::mutex> guard(FLock);
                // Recorded before the script runs, so a test can see the handshake's result while
                // the script is still talking to the client.
                FServed.push_back(served);
            }
            if (served.Accepted && script)
                script(tls, turn);
        } else {
            char hello[4096];
            [[maybe_unused]] const ssize_t n = ::recv(fd, hello, sizeof hello, 0);
            // Lingering for zero seconds makes close send a reset instead of an orderly end.
            const linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            std::lock_guard<std::mutex> guard(FLock);
            FServed.push_back(served);
        }
        ::close(fd);
    }
}

// Returns the first n records, or fewer once the limit has passed: asked for 3 with 2 present, it
// gives those 2.
std::vector<TTlsSeriesServer::TServed> TTlsSeriesServer::Served(size_t n, int limitMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FServed.size() >= n || std::chrono::steady_clock::now() > deadline)
                return std::vector<TServed>(FServed.begin(), FServed.begin() + std::min(n, FServed.size()));
        }
        // Sleeps with the lock released, so the server thread can add its next record.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
