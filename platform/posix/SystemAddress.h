// Numeric addresses (SocketAddress.h) as the POSIX socket calls take and give
// them.
#pragma once

#include "SocketAddress.h"

#include <cstdint>
#include <sys/socket.h>

// The socket address of an IPv4 or IPv6 address and a port; false for
// TFamily::None.
bool ToSockaddr(const TIpAddress& address, uint16_t port, sockaddr_storage& out, socklen_t& length);

// The address of an AF_INET or AF_INET6 socket address; TFamily::None otherwise.
TIpAddress FromSockaddr(const sockaddr* address);
