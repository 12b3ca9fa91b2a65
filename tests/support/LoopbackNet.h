// Loopback addresses and ports for the fixtures: free ports, the IPv6
// loopback's presence, and whether a given process listens on a port.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

struct TLoopbackAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;

    // 127.0.0.1:port, or [::1]:port with ipv6.
    TLoopbackAddress(bool ipv6, std::uint16_t port);
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Storage); }
    int Family() const { return Storage.ss_family; }
};

// "127.0.0.1" or "::1".
std::string LoopbackHost(bool ipv6);
// "127.0.0.1:port" or "[::1]:port", as it goes into a URL.
std::string LoopbackHostPort(bool ipv6, std::uint16_t port);

// Whether ::1 can be bound here (containers often run without it).
bool IPv6LoopbackAvailable();

// A loopback port that was free a moment ago. Another process can take it
// before the caller binds it; servers started on it must retry on conflict.
std::uint16_t FreeLoopbackPort(bool ipv6 = false);

// The port of a bound socket.
std::uint16_t BoundPort(int fd);

// Whether process pid holds a listening TCP socket on the port (read from
// /proc), so a fixture knows the port answers for its own server and not for
// somebody else's that took the port first.
bool ProcessListensOn(pid_t pid, std::uint16_t port);
