// WinSock must be started before a process's first socket call.
#pragma once

// WSAStartup once for the process (later calls give the first one's result):
// 0, or the WinSock error that kept it from starting. WSACleanup is left to
// the process's end, since lookup threads may still be inside getaddrinfo then.
int StartWinsock();
