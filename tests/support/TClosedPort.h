// A loopback port where nothing listens, for "connection refused" cases.
//
//   TClosedPort closed;                      // or TClosedPort closed(true) for ::1
//   cli.URL = "http://" + closed.HostPort() + "/";   // the connect is refused
//
// The port stays bound (without listening) while the object lives, so no
// other test can start a server on it in the meantime: a connect is refused
// every time, not only most of the time.
#pragma once

#include <cstdint>
#include <string>

class TClosedPort {
public:
    explicit TClosedPort(bool ipv6 = false);
    ~TClosedPort();
    TClosedPort(const TClosedPort&) = delete;
    TClosedPort& operator=(const TClosedPort&) = delete;

    std::uint16_t Port() const { return FPort; }
    std::string Host() const;       // "127.0.0.1" or "::1"
    std::string HostPort() const;   // "127.0.0.1:port" or "[::1]:port"
    std::string Url(const std::string& path = "/") const;

private:
    bool FIPv6;
    int FFd = -1;
    std::uint16_t FPort = 0;
};
