// TTlsSession on OpenSSL with a pair of memory BIOs. One client context serves
// the whole process: it holds the trusted authorities, loaded once, and the
// rules every session follows (peer verification on, TLS 1.2 at least, no
// renegotiation, no compression).
//
// The context also keeps the sessions for resumption, in a cache of our own
// (posix/TlsSessionCache.h): OpenSSL's internal one never offers a client
// session by itself. New sessions come through the context's callback, during
// the handshake for TLS 1.2 and after it for TLS 1.3, whose tickets arrive
// with the first records read; each connection tells the callback its key.
#include "TlsSession.h"

#include "SocketErrors.h"
#include "posix/TlsSessionCache.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>

namespace {

// ---- The process's client context ---------------------------------------------

struct TContextStore {
    std::mutex Lock;
    SSL_CTX* Context = nullptr;
    // Counts the changes of the trusted authorities: part of every key, so
    // that a session checked under other authorities is never offered, not
    // even one whose ticket arrives after the change.
    unsigned long Trust = 0;
    TTlsSessionCache Sessions;
    ~TContextStore()
    {
        Sessions.Clear();
        SSL_CTX_free(Context);
    }
};

TContextStore& Store()
{
    // OpenSSL registers its own clean-up at exit when it starts. The store is
    // made after that, so it is destroyed before it, while freeing the
    // context is still allowed.
    static const bool started = OPENSSL_init_ssl(0, nullptr) == 1;
    (void)started;
    static TContextStore store;
    return store;
}

// Every reason in this thread's OpenSSL error queue, which is emptied, and the
// first error code (0 when the queue was empty).
unsigned long TakeErrors(std::string& text)
{
    unsigned long first = 0;
    while (const unsigned long e = ERR_get_error()) {
        if (!first)
            first = e;
        std::string reason;
        if (const char* r = ERR_reason_error_string(e)) {
            reason = r;
        } else {
            char buffer[256];
            ERR_error_string_n(e, buffer, sizeof buffer);
            reason = buffer;
        }
        if (text.find(reason) == std::string::npos)
            text += (text.empty() ? "" : "; ") + reason;
    }
    return first;
}

// What a connection's sessions are kept under, handed to the new-session
// callback through the connection's application data.
struct TSessionKey {
    std::string Text;
    unsigned long Trust = 0;
};

int KeepNewSession(SSL* ssl, SSL_SESSION* session);

// Call with the store locked.
SSL_CTX* Context()
{
    TContextStore& store = Store();
    if (store.Context)
        return store.Context;
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        std::string why;
        TakeErrors(why);
        throw ESocketException("TLS: can't create the client context: " + why);
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // A machine without a system store then trusts only the files added by the
    // program: every other certificate is refused, which is the safe side.
    SSL_CTX_set_default_verify_paths(context);
    // Our cache only: the internal one would hold every session a second
    // time, unbounded by our rules.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, KeepNewSession);
    ERR_clear_error();
    store.Context = context;
    return context;
}

// Call with the store locked: the authorities have changed.
void TrustChanged(TContextStore& store)
{
    ++store.Trust;
    store.Sessions.Clear();
}

// The new-session callback. 1: the cache has taken the reference.
int KeepNewSession(SSL* ssl, SSL_SESSION* session)
{
    const auto* key = static_cast<const TSessionKey*>(SSL_get_app_data(ssl));
    // Only a session whose certificate passed every check may stand in for
    // those checks later.
    if (!key || SSL_get_verify_result(ssl) != X509_V_OK || !SSL_get0_peer_certificate(ssl))
        return 0;
    TContextStore& store = Store();
    std::lock_guard<std::mutex> guard(store.Lock);
    if (key->Trust != store.Trust)
        return 0;
    store.Sessions.Keep(key->Text, session);
    return 1;
}

void DropSession(const SSL_SESSION* session)
{
    if (!session)
        return;
    TContextStore& store = Store();
    std::lock_guard<std::mutex> guard(store.Lock);
    store.Sessions.Drop(session);
}

// ---- Failures -----------------------------------------------------------------

int ErrorOfVerifyResult(long result)
{
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return TlsErrCertExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return TlsErrCertNotYetValid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return TlsErrCertSelfSigned;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return TlsErrCertUnknownIssuer;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return TlsErrCertWrongHost;
    default:
        return TlsErrCertInvalid;
    }
}

// A handshake that failed for another reason than the certificate.
int ErrorOfHandshake(unsigned long error)
{
    if (ERR_GET_LIB(error) != ERR_LIB_SSL)
        return TlsErrHandshake;
    switch (ERR_GET_REASON(error)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_WRONG_SSL_VERSION:
        return TlsErrVersion;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
        return TlsErrNotTls;
    default:
        return TlsErrHandshake;
    }
}

} // namespace

// ---- Trusted authorities --------------------------------------------------------

void TTlsSession::AddTrustedCaFile(const std::string& path)
{
    TContextStore& store = Store();
    std::lock_guard<std::mutex> guard(store.Lock);
    SSL_CTX* context = Context();
    // Also when the file turns out unreadable: part of it may have been taken.
    TrustChanged(store);
    ERR_clear_error();
    if (path.find('\0') != std::string::npos
        || X509_STORE_load_file(SSL_CTX_get_cert_store(context), path.c_str()) != 1) {
        std::string why;
        TakeErrors(why);
        throw ESocketException("Can't load trusted CA file '" + path + "'" + (why.empty() ? "" : ": " + why));
    }
}

void TTlsSession::ClearTrustedCaFiles()
{
    TContextStore& store = Store();
    std::lock_guard<std::mutex> guard(store.Lock);
    // Sessions still open hold their own reference to the old context.
    SSL_CTX_free(store.Context);
    store.Context = nullptr;
    TrustChanged(store);
}

// ---- The session ------------------------------------------------------------------

struct TTlsSession::TSsl {
    SSL* Ssl = nullptr;
    BIO* In = nullptr;  // owned by Ssl
    BIO* Out = nullptr; // owned by Ssl
    TSessionKey Key;
    SSL_SESSION* Offered = nullptr; // a kept session offered to the server
    ~TSsl()
    {
        SSL_free(Ssl);
        SSL_SESSION_free(Offered);
    }
    // The sessions of a connection that failed, or that the server would not
    // take up, are not offered again.
    void DropSessions()
    {
        DropSession(Offered);
        if (Ssl)
            DropSession(SSL_get0_session(Ssl));
    }
};

TTlsSession::TTlsSession(const TTlsHostName& host, uint16_t port)
    : Ssl(std::make_unique<TSsl>()), Host(host), Port(port)
{
    {
        TContextStore& store = Store();
        std::lock_guard<std::mutex> guard(store.Lock);
        SSL_CTX* context = Context();
        ERR_clear_error();
        Ssl->Ssl = SSL_new(context); // holds its own reference to the context
        // The name exactly as it is checked: a session is offered only where
        // this very check passed before, under the same authorities.
        Ssl->Key.Trust = store.Trust;
        Ssl->Key.Text = std::to_string(store.Trust) + " " + std::to_string(Port) + " " + Host.Text();
        if (Ssl->Ssl)
            Ssl->Offered = store.Sessions.Take(Ssl->Key.Text, std::time(nullptr));
    }
    Ssl->In = BIO_new(BIO_s_mem());
    Ssl->Out = BIO_new(BIO_s_mem());
    if (!Ssl->Ssl || !Ssl->In || !Ssl->Out) {
        BIO_free(Ssl->In);
        BIO_free(Ssl->Out);
        Ssl->In = Ssl->Out = nullptr;
        std::string why;
        TakeErrors(why);
        throw ESocketException("TLS: can't create a session: " + why);
    }
    SSL_set_bio(Ssl->Ssl, Ssl->In, Ssl->Out);
    SSL_set_connect_state(Ssl->Ssl);
    SSL_set_app_data(Ssl->Ssl, &Ssl->Key);
    if (Ssl->Offered)
        SSL_set_session(Ssl->Ssl, Ssl->Offered);

    bool named;
    if (Host.IsAddress()) {
        // An address is matched against the certificate's IP entries, byte
        // for byte: an IPv4-mapped IPv6 address is an IPv6 entry.
        const TIpAddress& ip = Host.Address();
        const size_t length = ip.Family == TIpAddress::TFamily::V4 ? 4 : 16;
        named = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(Ssl->Ssl), ip.Bytes.data(), length) == 1;
    } else {
        SSL_set_hostflags(Ssl->Ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set_tlsext_host_name(Ssl->Ssl, Host.ServerName().c_str()) == 1
            && SSL_set1_host(Ssl->Ssl, Host.Text().c_str()) == 1;
    }
    if (!named) {
        std::string why;
        TakeErrors(why);
        throw ESocketException("TLS: can't use '" + Host.Text() + "' as the host name"
                               + (why.empty() ? "" : ": " + why));
    }
}

TTlsSession::~TTlsSession()
{
    // A handshake that never came through, whatever ended it (the socket's
    // failure, which the session never sees, or a close), leaves its
    // session out of use.
    if (!Established)
        Ssl->DropSessions();
}

void TTlsSession::PutInput(const char* data, size_t length)
{
    if (length > 0)
        BIO_write(Ssl->In, data, static_cast<int>(length));
}

void TTlsSession::PutEndOfInput()
{
    // An empty buffer now reads as the end of the stream, not as "try again".
    BIO_set_mem_eof_return(Ssl->In, 0);
}

void TTlsSession::TakeOutput(std::string& out)
{
    const size_t waiting = BIO_ctrl_pending(Ssl->Out);
    if (waiting == 0)
        return;
    const size_t start = out.size();
    out.resize(start + waiting);
    const int n = BIO_read(Ssl->Out, out.data() + start, static_cast<int>(waiting));
    out.resize(start + static_cast<size_t>(n > 0 ? n : 0));
}

bool TTlsSession::HasBufferedInput() const
{
    return SSL_has_pending(Ssl->Ssl) == 1 || BIO_ctrl_pending(Ssl->In) > 0;
}

void TTlsSession::SetFailure(int code, const std::string& detail)
{
    Ssl->DropSessions();
    Broken = true;
    ErrorCode = code;
    ErrorDetail = SocketErrorText(code);
    if (!detail.empty())
        ErrorDetail += " (" + detail + ")";
}

TTlsSession::TStep TTlsSession::Handshake()
{
    if (Established)
        return TStep::Done;
    if (Broken)
        return TStep::Failed;
    ERR_clear_error();
    const int result = SSL_do_handshake(Ssl->Ssl);
    const long verified = SSL_get_verify_result(Ssl->Ssl);
    if (result == 1) {
        // OpenSSL stops a handshake whose verification failed; still, none
        // counts as done without a verified certificate.
        if (!SSL_get0_peer_certificate(Ssl->Ssl)) {
            SetFailure(TlsErrCertInvalid, "the server sent no certificate");
            return TStep::Failed;
        }
        if (verified != X509_V_OK) {
            SetFailure(ErrorOfVerifyResult(verified),
                       std::string(X509_verify_cert_error_string(verified)) + ", host '" + Host.Text() + "'");
            return TStep::Failed;
        }
        Established = true;
        // Refused: the server has forgotten it, and will again.
        if (Ssl->Offered && SSL_session_reused(Ssl->Ssl) != 1)
            DropSession(Ssl->Offered);
        return TStep::Done;
    }
    const int kind = SSL_get_error(Ssl->Ssl, result);
    if (kind == SSL_ERROR_WANT_READ)
        return TStep::NeedInput;
    std::string why;
    const unsigned long first = TakeErrors(why);
    if (verified != X509_V_OK)
        SetFailure(ErrorOfVerifyResult(verified),
                   std::string(X509_verify_cert_error_string(verified)) + ", host '" + Host.Text() + "'");
    else
        SetFailure(ErrorOfHandshake(first), why.empty() ? "connection closed" : why);
    return TStep::Failed;
}

// The outcome of a failed read or write call: a wait for input, the peer's
// close_notify, or a failure that ends the session.
int TTlsSession::Fail(int sslResult)
{
    const int kind = SSL_get_error(Ssl->Ssl, sslResult);
    if (kind == SSL_ERROR_WANT_READ)
        return NeedInput;
    if (kind == SSL_ERROR_ZERO_RETURN)
        return 0;
    std::string why;
    const unsigned long first = TakeErrors(why);
    // The stream ended without close_notify: what arrived may be cut short,
    // and with HTTP/1.0 nothing else would tell.
    const bool truncated = (ERR_GET_LIB(first) == ERR_LIB_SSL
                            && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        || (kind == SSL_ERROR_SYSCALL && first == 0);
    SetFailure(truncated ? TlsErrTruncated : TlsErrProtocol, why);
    return Failed;
}

int TTlsSession::Read(void* buffer, int size)
{
    if (Broken)
        return Failed;
    if (size <= 0)
        return NeedInput;
    ERR_clear_error();
    size_t n = 0;
    if (SSL_read_ex(Ssl->Ssl, buffer, static_cast<size_t>(size), &n) == 1)
        return static_cast<int>(n);
    return Fail(0);
}

bool TTlsSession::Write(const char* data, size_t length)
{
    if (Broken)
        return false;
    if (length == 0)
        return true;
    ERR_clear_error();
    size_t written = 0;
    if (SSL_write_ex(Ssl->Ssl, data, length, &written) == 1 && written == length)
        return true;
    if (Fail(0) != Failed)
        SetFailure(TlsErrProtocol, "the session cannot send any more");
    return false;
}

void TTlsSession::Shutdown()
{
    if (!Established || Broken || (SSL_get_shutdown(Ssl->Ssl) & SSL_SENT_SHUTDOWN) != 0)
        return;
    ERR_clear_error();
    SSL_shutdown(Ssl->Ssl);
    ERR_clear_error();
}

std::string TTlsSession::Protocol() const
{
    return Established ? SSL_get_version(Ssl->Ssl) : "";
}

bool TTlsSession::Resumed() const
{
    return Established && SSL_session_reused(Ssl->Ssl) == 1;
}
