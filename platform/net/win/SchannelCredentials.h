// Which Schannel credentials the TLS sessions of this process are made with
// (win/TlsSession.cpp). The newer structure, SCH_CREDENTIALS, lets the system
// speak TLS 1.3 where it has it; a system that refuses it (Windows before 10
// 1809, wine) gets the older SCHANNEL_CRED, which speaks TLS 1.2. The first
// session that meets a verdict of the system keeps it for the process, so
// that a refusal is paid once, not at every connection.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// SCH_CREDENTIALS and TLS_PARAMETERS (and UNICODE_STRING, which they use).
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

namespace SchannelCredentials {

enum class TKind {
    Undecided, // no session has had credentials yet
    Current,   // SCH_CREDENTIALS: TLS 1.2 and 1.3
    Tls12,     // SCHANNEL_CRED: TLS 1.2, the newer structure was refused
};

struct TRecord {
    TKind Kind = TKind::Undecided;
    int CurrentTries = 0; // acquisitions asked with SCH_CREDENTIALS
    int Tls12Tries = 0;   // with SCHANNEL_CRED
    // The system's answer when it refused SCH_CREDENTIALS, SEC_E_OK otherwise.
    SECURITY_STATUS Refusal = SEC_E_OK;
};

TRecord Record();

// For tests: a stand-in for the outbound AcquireCredentialsHandleW of
// Schannel, given the credential structure (SCH_CREDENTIALS or
// SCHANNEL_CRED, told apart by their first field, dwVersion) and the handle
// to fill; nullptr puts the system's own back. Either way the record starts
// anew, undecided.
using TAcquire = SECURITY_STATUS (*)(void* credentials, CredHandle* handle);
void SetAcquire(TAcquire acquire);

} // namespace SchannelCredentials
