// The socket component reports errors in the Windows Sockets numbering (10061
// for a refused connect, 11001 for an unknown host, ...), because that is what
// the HTTP client shows its users. These functions translate the system's own
// error codes into that numbering.
#pragma once

// errno of a failed socket call -> Windows Sockets number. An errno with no
// counterpart is passed through unchanged (its text is then "Not a WinSock error").
int WinsockErrorFromErrno(int err);

// Result of getaddrinfo (EAI_*) -> Windows Sockets number; sysErrno is the
// errno that goes with EAI_SYSTEM.
int WinsockErrorFromLookup(int eaiCode, int sysErrno);
