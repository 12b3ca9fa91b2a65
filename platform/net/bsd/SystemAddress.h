// What the Berkeley socket calls look like on both systems (POSIX and WinSock
// take the same ones): numeric addresses (SocketAddress.h) as those calls take
// and give them, the list of a name's addresses, and service names. For the
// systems' own units only; the faces of platform/ name none of these types.
#pragma once

#include "SocketAddress.h"

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

// The socket address of an IPv4 or IPv6 address and a port; false for
// TFamily::None.
bool ToSockaddr(const TIpAddress& address, uint16_t port, sockaddr_storage& out, socklen_t& length);

// The address of an AF_INET or AF_INET6 socket address; TFamily::None otherwise.
TIpAddress FromSockaddr(const sockaddr* address);

// Every address getaddrinfo lists for the name, in its order (a family other
// than IPv4 and IPv6 as TFamily::None): 0, or getaddrinfo's own result, which
// each system numbers differently.
int ListAddresses(const std::string& host, std::vector<TIpAddress>& listed);
