// TTlsSession on Schannel (SSPI), on memory buffers. Schannel is asked to do
// the protocol only (manual certificate validation): it judges no certificate
// by itself, not under wine at least, so the session verifies the server's
// chain in code once the handshake is through: CertGetCertificateChain with
// the server's own intermediates and the process's extra authorities at hand,
// then CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL) with the host
// name. A root that the system does not trust passes only when it is one of
// the extra authorities, which live in a memory store of this process and are
// never written into a system store.
//
// The credentials ask for TLS 1.3 where the system has it and keep every
// version older than 1.2 off; a system that refuses their structure gets the
// older one, which speaks TLS 1.2 (win/SchannelCredentials.h).
//
// One credentials handle serves every session of the process: Schannel keeps
// the sessions it may resume with the handle, under the target name given to
// InitializeSecurityContext, so a handle of each session's own would never
// find one. The handle is made again when the trusted authorities change, so
// that a session made under other trust is not resumed. Schannel's key has no
// port, and an address goes without a target name (none may be sent as SNI):
// what keeps a resumed connection to the name it asked for is the check in
// code, which runs on every connection, resumed or not, on the certificate
// Schannel keeps with the session.
#define SECURITY_WIN32
#include "TlsSession.h"

#include "SocketErrors.h"
#include "win/WinText.h"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "win/SchannelCredentials.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// SECURITY_FLAG_IGNORE_UNKNOWN_CA of wininet.h, which we do not otherwise need.
constexpr DWORD IgnoreUnknownCa = 0x00000100;

// The extra authorities of the process (AddTrustedCaFile).
std::mutex TrustedLock;
HCERTSTORE TrustedStore = nullptr;

HCERTSTORE ExtraAuthorities()
{
    if (!TrustedStore)
        TrustedStore = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    return TrustedStore;
}

std::string Hex(long code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

struct TVerdict {
    int Code = 0;
    std::string Detail;
};

bool VerifyPeer(TVerdict& verdict, const TTlsHostName& host, CtxtHandle& context);

// What the context asks of Schannel, in the handshake and after it.
constexpr DWORD ContextWanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY
    | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

// Both credential structures: the certificate is checked in code, after the
// handshake, and no client certificate is offered.
constexpr DWORD CredentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;

// The versions older than TLS 1.2, which the newer structure names as the
// ones to keep off (whatever comes later stays on), and which no handshake
// may end on.
constexpr DWORD OlderThanTls12 =
    SP_PROT_PCT1_CLIENT | SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;

// The process's credentials handle; sessions hold it while they run, so a
// new one may replace it meanwhile.
struct TCredentials {
    CredHandle Handle{};
    bool Acquired = false;
    TCredentials() = default;
    TCredentials(const TCredentials&) = delete;
    TCredentials& operator=(const TCredentials&) = delete;
    ~TCredentials()
    {
        if (Acquired)
            FreeCredentialsHandle(&Handle);
    }
};

std::mutex CredentialsLock;
SchannelCredentials::TRecord Credentials;
SchannelCredentials::TAcquire AcquireStandIn = nullptr;
std::shared_ptr<TCredentials> ProcessCredentials;

// The authorities have changed: the next session gets a new handle, and so a
// session cache that knows none of the sessions made before.
void DropProcessCredentials()
{
    std::shared_ptr<TCredentials> old;
    std::lock_guard<std::mutex> guard(CredentialsLock);
    old.swap(ProcessCredentials);
}

SECURITY_STATUS Acquire(void* credentials, CredHandle& handle)
{
    if (AcquireStandIn)
        return AcquireStandIn(credentials, &handle);
    TimeStamp expiry;
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                     credentials, nullptr, nullptr, &handle, &expiry);
}

SECURITY_STATUS AcquireCurrent(CredHandle& handle)
{
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = OlderThanTls12;
    SCH_CREDENTIALS cred{};
    cred.dwVersion = SCH_CREDENTIALS_VERSION;
    cred.dwFlags = CredentialFlags;
    cred.cTlsParameters = 1;
    cred.pTlsParameters = &parameters;
    return Acquire(&cred, handle);
}

SECURITY_STATUS AcquireTls12(CredHandle& handle)
{
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    cred.dwFlags = CredentialFlags;
    return Acquire(&cred, handle);
}

// Credentials with the structure the system took before; the first time, the
// newer one and, when the system refuses it, the older. Where both fail
// nothing is decided, and the next try asks again. Call with CredentialsLock
// held.
void AcquireCredentials(CredHandle& handle)
{
    using SchannelCredentials::TKind;
    SECURITY_STATUS status = SEC_E_OK;
    if (Credentials.Kind != TKind::Tls12) {
        ++Credentials.CurrentTries;
        status = AcquireCurrent(handle);
        if (status == SEC_E_OK) {
            Credentials.Kind = TKind::Current;
            return;
        }
        if (Credentials.Kind == TKind::Current)
            throw ESocketException("Schannel refused its credentials (" + Hex(status) + ")");
    }
    ++Credentials.Tls12Tries;
    const SECURITY_STATUS older = AcquireTls12(handle);
    if (older != SEC_E_OK) {
        throw ESocketException("Schannel refused its credentials (" + Hex(older)
                               + (status != SEC_E_OK ? ", the newer ones " + Hex(status) : std::string()) + ")");
    }
    if (Credentials.Kind == TKind::Undecided) {
        Credentials.Kind = TKind::Tls12;
        Credentials.Refusal = status;
    }
}

// The process's handle, acquired by the first session that needs it.
std::shared_ptr<TCredentials> SharedCredentials()
{
    std::lock_guard<std::mutex> guard(CredentialsLock);
    if (!ProcessCredentials) {
        auto fresh = std::make_shared<TCredentials>();
        AcquireCredentials(fresh->Handle); // raises on a refusal: nothing is kept
        fresh->Acquired = true;
        ProcessCredentials = std::move(fresh);
    }
    return ProcessCredentials;
}

} // namespace

namespace SchannelCredentials {

TRecord Record()
{
    std::lock_guard<std::mutex> guard(CredentialsLock);
    return Credentials;
}

void SetAcquire(TAcquire acquire)
{
    std::shared_ptr<TCredentials> old;
    std::lock_guard<std::mutex> guard(CredentialsLock);
    AcquireStandIn = acquire;
    Credentials = TRecord();
    old.swap(ProcessCredentials);
}

} // namespace SchannelCredentials

struct TTlsSession::TSsl {
    std::shared_ptr<TCredentials> Shared; // the process's handle, held while the session runs
    CredHandle Credentials{};             // a copy of its value
    CtxtHandle Context{};
    bool HaveContext = false;
    SecPkgContext_StreamSizes Sizes{};
    std::string Input;     // ciphertext received, not yet taken by Schannel
    std::string Output;    // ciphertext to send
    std::string Plain;     // plaintext opened, not yet read
    size_t PlainOffset = 0;
    bool InputEnded = false;
    bool PeerClosed = false; // the peer ended TLS (close_notify)
    std::wstring Target;     // the name the certificate is asked for (SNI); empty for an address
    bool Tls13 = false;
    bool Reconnected = false; // Schannel resumed a session it kept
    // TLS 1.3 sends handshake messages after the handshake (session tickets,
    // key updates); Schannel takes them through InitializeSecurityContext,
    // and this is set until it is through with one.
    bool AfterHandshake = false;

    // One call of InitializeSecurityContext on the input received so far: the
    // context's first when there is none yet. Its output joins Output; what
    // it took leaves Input.
    SECURITY_STATUS Negotiate()
    {
        const bool first = !HaveContext;
        SecBuffer in[2] = {{static_cast<unsigned long>(Input.size()), SECBUFFER_TOKEN, Input.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
        DWORD granted = 0;
        TimeStamp expiry;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &Credentials, first ? nullptr : &Context, Target.empty() ? nullptr : const_cast<wchar_t*>(Target.c_str()),
            ContextWanted, 0, 0, first ? nullptr : &inDesc, 0, first ? &Context : nullptr, &outDesc, &granted,
            &expiry);
        if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK))
            HaveContext = true;
        if (out[0].pvBuffer) {
            Output.append(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
            FreeContextBuffer(out[0].pvBuffer);
        }
        // What Schannel did not take belongs to the next step (or, after the
        // last one, to the data).
        if (!first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
                Input.erase(0, Input.size() - in[1].cbBuffer);
            else
                Input.clear();
        }
        return status;
    }

    ~TSsl()
    {
        if (HaveContext)
            DeleteSecurityContext(&Context);
    }
};

void TTlsSession::AddTrustedCaFile(const std::string& path)
{
    std::string pem;
    {
        const HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            throw ESocketException("Cannot read the certificates of " + path);
        char buffer[65536];
        DWORD n = 0;
        while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
            pem.append(buffer, n);
        CloseHandle(file);
    }
    DropProcessCredentials();
    std::lock_guard<std::mutex> guard(TrustedLock);
    int added = 0;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
        const size_t stop = pem.find(end, at);
        if (stop == std::string::npos)
            break;
        const std::string block = pem.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  der.data(), &size, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(ExtraAuthorities(), X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            ++added;
    }
    if (added == 0)
        throw ESocketException("No certificate could be read from " + path);
}

void TTlsSession::ClearTrustedCaFiles()
{
    DropProcessCredentials();
    std::lock_guard<std::mutex> guard(TrustedLock);
    if (TrustedStore)
        CertCloseStore(TrustedStore, 0);
    TrustedStore = nullptr;
}

// The port has no part here: Schannel keys its sessions without it.
TTlsSession::TTlsSession(const TTlsHostName& host, uint16_t port)
    : Ssl(std::make_unique<TSsl>()), Host(host), Port(port)
{
    Ssl->Target = WideFromUtf8(Host.ServerName());
    Ssl->Shared = SharedCredentials();
    Ssl->Credentials = Ssl->Shared->Handle;
}

TTlsSession::~TTlsSession() = default;

void TTlsSession::PutInput(const char* data, size_t length)
{
    Ssl->Input.append(data, length);
}

void TTlsSession::PutEndOfInput()
{
    Ssl->InputEnded = true;
}

void TTlsSession::TakeOutput(std::string& out)
{
    out += Ssl->Output;
    Ssl->Output.clear();
}

bool TTlsSession::HasBufferedInput() const
{
    return !Ssl->Input.empty() || Ssl->PlainOffset < Ssl->Plain.size();
}

void TTlsSession::SetFailure(int code, const std::string& detail)
{
    Broken = true;
    ErrorCode = code;
    ErrorDetail = SocketErrorText(code) + " (" + detail + ")";
}

int TTlsSession::Fail(int status)
{
    // The peer's first bytes tell a server that speaks no TLS at all.
    const std::string& in = Ssl->Input;
    if (!Established && !in.empty() && (static_cast<unsigned char>(in[0]) < 20 || static_cast<unsigned char>(in[0]) > 24))
        SetFailure(TlsErrNotTls, "the peer's answer is no TLS record");
    else if (status == SEC_E_ALGORITHM_MISMATCH || status == SEC_E_UNSUPPORTED_FUNCTION)
        SetFailure(TlsErrVersion, "Schannel " + Hex(status));
    else
        SetFailure(Established ? TlsErrProtocol : TlsErrHandshake, "Schannel " + Hex(status));
    return Failed;
}

TTlsSession::TStep TTlsSession::Handshake()
{
    if (Established)
        return TStep::Done;
    if (Broken)
        return TStep::Failed;
    for (;;) {
        if (Ssl->HaveContext && Ssl->Input.empty())
            return Ssl->InputEnded ? (SetFailure(TlsErrHandshake, "the peer closed during the handshake"), TStep::Failed)
                                   : TStep::NeedInput;
        const SECURITY_STATUS status = Ssl->Negotiate();
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (Ssl->InputEnded) {
                SetFailure(TlsErrHandshake, "the peer closed during the handshake");
                return TStep::Failed;
            }
            return TStep::NeedInput;
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
            Fail(status);
            return TStep::Failed;
        }
        if (status == SEC_E_OK)
            break;
    }
    if (QueryContextAttributesW(&Ssl->Context, SECPKG_ATTR_STREAM_SIZES, &Ssl->Sizes) != SEC_E_OK) {
        SetFailure(TlsErrHandshake, "no stream sizes");
        return TStep::Failed;
    }
    // Not every Schannel keeps off the versions the credentials name (wine
    // 8 takes a server of TLS 1.1 with them), so the version spoken is
    // checked here as well.
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&Ssl->Context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
        SetFailure(TlsErrHandshake, "no connection info");
        return TStep::Failed;
    }
    if (info.dwProtocol & OlderThanTls12) {
        SetFailure(TlsErrVersion, "the server speaks a version older than TLS 1.2 (Schannel protocol "
                                      + Hex(static_cast<long>(info.dwProtocol)) + ")");
        return TStep::Failed;
    }
    Ssl->Tls13 = (info.dwProtocol & SP_PROT_TLS1_3) != 0;
    // A system that does not say counts as a full handshake. Wine 8's
    // Schannel answers this query with SEC_E_UNSUPPORTED_FUNCTION, and
    // resumes no session either: its servers see a full handshake every time.
    SecPkgContext_SessionInfo session{};
    Ssl->Reconnected = QueryContextAttributesW(&Ssl->Context, SECPKG_ATTR_SESSION_INFO, &session) == SEC_E_OK
        && (session.dwFlags & SSL_SESSION_RECONNECT) != 0;
    TVerdict verdict;
    if (!VerifyPeer(verdict, Host, Ssl->Context)) {
        SetFailure(verdict.Code, verdict.Detail);
        return TStep::Failed;
    }
    Established = true;
    return TStep::Done;
}

namespace {

// The bytes of a numeric host, as a certificate's IP entry holds them; empty
// for a name.
std::string AddressBytes(const TTlsHostName& host)
{
    if (!host.IsAddress())
        return {};
    const TIpAddress& ip = host.Address();
    const size_t length = ip.Family == TIpAddress::TFamily::V4 ? 4 : 16;
    return std::string(reinterpret_cast<const char*>(ip.Bytes.data()), length);
}

// Whether the certificate names the address among its subject alternative
// names' IP addresses. The SSL policy compares host names only (wine's, at
// least, never matches an address), so a numeric host is checked here.
bool NamesAddress(PCCERT_CONTEXT peer, const std::string& address)
{
    const PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, peer->pCertInfo->cExtension,
                                                        peer->pCertInfo->rgExtension);
    if (!extension)
        return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size()
            && std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
    }
    LocalFree(names);
    return found;
}

// The SSL policy (host name, and what the chain left to it) on a built chain.
bool CheckPolicy(TVerdict& verdict, const TTlsHostName& host, PCCERT_CHAIN_CONTEXT chain, bool ourRoot,
                 PCCERT_CONTEXT peer, const std::string& where)
{
    const auto SetFailure = [&](int code, const std::string& detail) { verdict = {code, detail}; };
    const std::wstring name = WideFromUtf8(host.Text());
    const std::string address = AddressBytes(host);
    if (host.IsAddress() && !NamesAddress(peer, address)) {
        SetFailure(TlsErrCertWrongHost, "certificate names another host" + where);
        return false;
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = ourRoot ? IgnoreUnknownCa : 0;
    // An address has been checked above; the policy then judges the chain only.
    ssl.pwszServerName = host.IsAddress() ? nullptr : const_cast<wchar_t*>(name.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
        SetFailure(TlsErrCertInvalid, "the policy check failed" + where);
        return false;
    }
    switch (status.dwError) {
    case 0:
        return true;
    case static_cast<DWORD>(CERT_E_EXPIRED):
        if (CertVerifyTimeValidity(nullptr, peer->pCertInfo) < 0)
            SetFailure(TlsErrCertNotYetValid, "certificate is not yet valid" + where);
        else
            SetFailure(TlsErrCertExpired, "certificate has expired" + where);
        return false;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
        SetFailure(TlsErrCertUnknownIssuer, "unable to get local issuer certificate" + where);
        return false;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
        SetFailure(TlsErrCertWrongHost, "certificate names another host" + where);
        return false;
    default:
        SetFailure(TlsErrCertInvalid, "chain policy " + Hex(static_cast<long>(status.dwError)) + where);
        return false;
    }
}

// The server's certificate against the trusted roots and the host name; the
// verdict is the failure's number and detail.
bool VerifyPeer(TVerdict& verdict, const TTlsHostName& host, CtxtHandle& context)
{
    const auto SetFailure = [&](int code, const std::string& detail) { verdict = {code, detail}; };
    PCCERT_CONTEXT peer = nullptr;
    if (QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer) != SEC_E_OK || !peer) {
        SetFailure(TlsErrCertInvalid, "the server showed no certificate");
        return false;
    }
    // The server's intermediates and the extra authorities are at hand for
    // the chain; only the system's roots are trusted by the chain itself.
    HCERTSTORE helpers = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    std::lock_guard<std::mutex> guard(TrustedLock);
    if (helpers) {
        CertAddStoreToCollection(helpers, peer->hCertStore, 0, 0);
        if (TrustedStore)
            CertAddStoreToCollection(helpers, TrustedStore, 0, 0);
    }
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built = CertGetCertificateChain(nullptr, peer, nullptr, helpers, &para, 0, nullptr, &chain);
    bool ok = false;
    if (!built || !chain) {
        SetFailure(TlsErrCertInvalid, "no chain could be built, host '" + host.Text() + "'");
    } else {
        // A root the system does not know is trusted when it is one of ours.
        bool ourRoot = false;
        if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) && TrustedStore
            && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            PCCERT_CONTEXT found = CertFindCertificateInStore(TrustedStore, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                              root, nullptr);
            if (found) {
                ourRoot = true;
                CertFreeCertificateContext(found);
            }
        }
        const std::string where = ", host '" + host.Text() + "'";
        const bool selfSigned = chain->cChain > 0 && chain->rgpChain[0]->cElement == 1
            && (chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
        // The chain's own verdict first: wine's SSL policy lets a chain that
        // ends at an unknown issuer pass. Revocation is not asked for.
        DWORD errors = chain->TrustStatus.dwErrorStatus
            & ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
        if (ourRoot)
            errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
        if (errors & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) {
            if (selfSigned)
                SetFailure(TlsErrCertSelfSigned, "self-signed certificate" + where);
            else
                SetFailure(TlsErrCertUnknownIssuer, "unable to get local issuer certificate" + where);
        } else if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
            if (CertVerifyTimeValidity(nullptr, peer->pCertInfo) < 0)
                SetFailure(TlsErrCertNotYetValid, "certificate is not yet valid" + where);
            else
                SetFailure(TlsErrCertExpired, "certificate has expired" + where);
        } else if (errors != 0) {
            SetFailure(TlsErrCertInvalid, "chain status " + Hex(static_cast<long>(errors)) + where);
        } else {
            ok = CheckPolicy(verdict, host, chain, ourRoot, peer, where);
        }
        CertFreeCertificateChain(chain);
    }
    if (helpers)
        CertCloseStore(helpers, 0);
    CertFreeCertificateContext(peer);
    return ok;
}

} // namespace

int TTlsSession::Read(void* buffer, int size)
{
    // Schannel's step on a handshake message that came after the handshake:
    // 1 when the data goes on, or what Read returns.
    const auto afterHandshake = [this]() -> int {
        const SECURITY_STATUS status = Ssl->Negotiate();
        Ssl->AfterHandshake = status != SEC_E_OK;
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)
            return 1;
        if (status != SEC_E_INCOMPLETE_MESSAGE)
            return Fail(status);
        if (Ssl->InputEnded) {
            SetFailure(TlsErrTruncated, "the peer closed the connection within a record");
            return Failed;
        }
        return NeedInput;
    };
    for (;;) {
        if (Ssl->PlainOffset < Ssl->Plain.size()) {
            const size_t n = std::min(Ssl->Plain.size() - Ssl->PlainOffset, static_cast<size_t>(std::max(size, 0)));
            std::memcpy(buffer, Ssl->Plain.data() + Ssl->PlainOffset, n);
            Ssl->PlainOffset += n;
            if (Ssl->PlainOffset == Ssl->Plain.size()) {
                Ssl->Plain.clear();
                Ssl->PlainOffset = 0;
            }
            return static_cast<int>(n);
        }
        if (Ssl->PeerClosed)
            return 0;
        if (Broken)
            return Failed;
        if (Ssl->Input.empty()) {
            if (Ssl->InputEnded) {
                SetFailure(TlsErrTruncated, "the peer closed the connection without close_notify");
                return Failed;
            }
            return NeedInput;
        }
        if (Ssl->AfterHandshake) {
            const int step = afterHandshake();
            if (step != 1)
                return step;
            continue;
        }
        SecBuffer buffers[4] = {{static_cast<unsigned long>(Ssl->Input.size()), SECBUFFER_DATA, Ssl->Input.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = DecryptMessage(&Ssl->Context, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (Ssl->InputEnded) {
                SetFailure(TlsErrTruncated, "the peer closed the connection within a record");
                return Failed;
            }
            return NeedInput;
        }
        if (status == SEC_I_CONTEXT_EXPIRED) {
            Ssl->PeerClosed = true; // close_notify
            Ssl->Input.clear();
            return 0;
        }
        // A handshake message after the handshake: Schannel takes it from the
        // bytes it left, as the start of a handshake (TLS 1.2's renegotiation
        // stays refused: it could bring another certificate).
        const bool handshakeMessage = status == SEC_I_RENEGOTIATE && Ssl->Tls13;
        if (status != SEC_E_OK && !handshakeMessage)
            return Fail(status);
        std::string plain;
        size_t extra = 0;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA)
                plain.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            else if (b.BufferType == SECBUFFER_EXTRA)
                extra = b.cbBuffer;
        }
        Ssl->Input.erase(0, Ssl->Input.size() - extra);
        if (handshakeMessage) {
            // Called even with nothing left: Schannel may hold the message.
            const int step = afterHandshake();
            if (step != 1)
                return step;
            continue;
        }
        if (plain.empty()) {
            // Wine's Schannel reports the peer's close_notify as a record
            // that opens to nothing.
            Ssl->PeerClosed = true;
            Ssl->Input.clear();
            return 0;
        }
        Ssl->Plain = std::move(plain);
        Ssl->PlainOffset = 0;
    }
}

bool TTlsSession::Write(const char* data, size_t length)
{
    if (Broken || !Established) {
        if (!Broken)
            SetFailure(TlsErrProtocol, "no session to send on");
        return false;
    }
    const SecPkgContext_StreamSizes& sizes = Ssl->Sizes;
    std::string record;
    while (length > 0) {
        const size_t n = std::min<size_t>(length, sizes.cbMaximumMessage);
        record.assign(sizes.cbHeader + n + sizes.cbTrailer, '\0');
        std::memcpy(record.data() + sizes.cbHeader, data, n);
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                                {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + n},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = EncryptMessage(&Ssl->Context, 0, &desc, 0);
        if (status != SEC_E_OK) {
            Fail(status);
            return false;
        }
        Ssl->Output.append(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        data += n;
        length -= n;
    }
    return true;
}

void TTlsSession::Shutdown()
{
    if (!Established || Broken)
        return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&Ssl->Context, &tokenDesc) != SEC_E_OK)
        return;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    DWORD granted = 0;
    TimeStamp expiry;
    const DWORD wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY
        | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    InitializeSecurityContextW(&Ssl->Credentials, &Ssl->Context, nullptr, wanted, 0, 0, nullptr, 0, nullptr, &outDesc,
                               &granted, &expiry);
    if (out.pvBuffer) {
        Ssl->Output.append(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
        FreeContextBuffer(out.pvBuffer);
    }
}

std::string TTlsSession::Protocol() const
{
    if (!Established)
        return {};
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&Ssl->Context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
        return {};
    if (info.dwProtocol & SP_PROT_TLS1_2)
        return "TLSv1.2";
#ifdef SP_PROT_TLS1_3
    if (info.dwProtocol & SP_PROT_TLS1_3)
        return "TLSv1.3";
#endif
    return "TLS";
}

bool TTlsSession::Resumed() const
{
    return Established && Ssl->Reconnected;
}
