// Placeholder until the Schannel session lands: every TLS connection is
// refused at its set-up, so that https fails plainly instead of going out
// unverified.
#include "WSocketTls.h"

#include "SocketErrors.h"

struct TTlsSession::TSsl {};

void TTlsSession::AddTrustedCaFile(const std::string&) {}
void TTlsSession::ClearTrustedCaFiles() {}

TTlsSession::TTlsSession(const std::string& host) : Host(host)
{
    throw ESocketException("TLS is not available in the Windows build yet");
}

TTlsSession::~TTlsSession() = default;

void TTlsSession::PutInput(const char*, size_t) {}
void TTlsSession::PutEndOfInput() {}
void TTlsSession::TakeOutput(std::string&) {}
bool TTlsSession::HasBufferedInput() const { return false; }
TTlsSession::TStep TTlsSession::Handshake() { return TStep::Failed; }
int TTlsSession::Read(void*, int) { return Failed; }
bool TTlsSession::Write(const char*, size_t) { return false; }
void TTlsSession::Shutdown() {}
std::string TTlsSession::Protocol() const { return {}; }
int TTlsSession::Fail(int) { return Failed; }
void TTlsSession::SetFailure(int code, const std::string& detail)
{
    ErrorCode = code;
    ErrorDetail = detail;
}
