// tinyproxy on 127.0.0.1 and a free port: an HTTP proxy for loopback targets
// only. Started by the constructor (ready when it returns), stopped by the
// destructor.
//
//   TNginx nginx;
//   TTinyProxy proxy;
//   cli.Proxy = proxy.Host();  cli.ProxyPort = std::to_string(proxy.Port());
//   cli.URL = nginx.Url("/small.html");
//
//   TTinyProxy guarded({"user", "secret"});   // answers 407 without these credentials
//
// It accepts clients from 127.0.0.1 only, connects out from 127.0.0.1 only,
// and forwards only to the hosts 127.0.0.1, localhost and ::1 (anything else
// gets "403 Filtered" before any lookup), so no test can reach further than
// this machine through it. CONNECT is allowed to any port of those hosts.
#pragma once

#include "TChildProcess.h"
#include "TTempDir.h"

#include <cstdint>
#include <string>

struct TTinyProxyOptions {
    // Basic authentication for the proxy, when User is not empty.
    std::string User;
    std::string Password;
};

class TTinyProxy {
public:
    explicit TTinyProxy(TTinyProxyOptions options = {});
    ~TTinyProxy();
    TTinyProxy(const TTinyProxy&) = delete;
    TTinyProxy& operator=(const TTinyProxy&) = delete;

    std::uint16_t Port() const { return FServer.Port; }
    std::string Host() const { return "127.0.0.1"; }
    std::string HostPort() const;   // "127.0.0.1:PORT"
    std::string Url() const;        // "http://127.0.0.1:PORT", as curl -x takes it

    pid_t Pid() const { return FServer.Process.Pid(); }
    std::string Log() const;

    // SIGTERM, bounded wait, then SIGKILL; the destructor calls it.
    void Stop();

private:
    std::string Config(std::uint16_t port) const;

    TTinyProxyOptions FOptions;
    TTempDir FDir{"tinyproxy"};
    TStartedServer FServer;
};
