// nginx on 127.0.0.1 and a free port, serving a private document folder that
// the test fills. Started by the constructor (ready when it returns), stopped
// by the destructor.
//
//   TNginx nginx;
//   nginx.WriteFile("small.html", TextPageOfSize(1234));
//   std::string data = RandomTestBytes(3 << 20);
//   nginx.WriteFile("data.bin", data);
//   cli.URL = nginx.Url("/data.bin");               // http://127.0.0.1:PORT/data.bin
//
// Fixed paths, next to whatever the test writes:
//   /empty                         a document of zero bytes
//   /redirect/301/<path>           301, Location: http://127.0.0.1:PORT/<path>
//   /redirect/302/<path>           302, Location: http://127.0.0.1:PORT/<path>
//   /redirect/relative/<path>      302, Location: /<path>
//   /redirect/loop                 302, Location: /redirect/loop (for ever)
//   anything not written           404
// An HTTP/1.0 request gets "Connection: close" and the end of the document
// is the end of the connection, as nginx does it by itself.
//
// With CertFile and KeyFile, a second server block speaks https on TlsPort()
// (TLS 1.2 and 1.3), serving the same folder with the same fixed paths (its
// redirects point to https), and two more cross the schemes:
//   /redirect/https/<path>  on the plain port: 302, Location: https://127.0.0.1:TLSPORT/<path>
//   /redirect/http/<path>   on the https port: 302, Location: http://127.0.0.1:PORT/<path>
// The certificate must name 127.0.0.1 (or whatever host the test connects by).
#pragma once

#include "TChildProcess.h"
#include "TTempDir.h"

#include <cstdint>
#include <string>
#include <string_view>

struct TNginxOptions {
    // Lines added inside the server block (more locations for one test).
    std::string ExtraServerConfig;
    // PEM files of the certificate (chain) and key for an https server block
    // beside the plain one; both or neither.
    std::string CertFile;
    std::string KeyFile;
};

class TNginx {
public:
    explicit TNginx(TNginxOptions options = {});
    ~TNginx();
    TNginx(const TNginx&) = delete;
    TNginx& operator=(const TNginx&) = delete;

    std::uint16_t Port() const { return FPort; }
    std::string Host() const { return "127.0.0.1"; }
    std::string HostPort() const;                          // "127.0.0.1:PORT"
    std::string Url(std::string_view path = "/") const;    // "http://127.0.0.1:PORT" + path
    // The https port, 0 without CertFile/KeyFile.
    std::uint16_t TlsPort() const { return FTlsPort; }
    std::string HttpsUrl(std::string_view path = "/") const; // "https://127.0.0.1:TLSPORT" + path

    // The folder served as "/"; write into it freely.
    const std::string& DocRoot() const { return FDocRoot; }
    // Writes a document at the path below the folder (parent folders made as
    // needed) and returns its URL.
    std::string WriteFile(std::string_view path, std::string_view bytes);
    // Writes RandomTestBytes(size, seed) without keeping it in memory; returns its URL.
    std::string WriteRandomFile(std::string_view path, std::uint64_t size, std::uint64_t seed = 1);

    pid_t Pid() const { return FServer.Process.Pid(); }
    std::string ErrorLog() const;
    std::string AccessLog() const;

    // Fast shutdown (SIGTERM), bounded wait, then SIGKILL; the destructor calls it.
    void Stop();

private:
    std::string Config(std::uint16_t port, std::uint16_t tlsPort) const;
    std::string Locations(const std::string& origin) const;

    TNginxOptions FOptions;
    TTempDir FDir{"nginx"};
    std::string FDocRoot;
    TStartedServer FServer;
    std::uint16_t FPort = 0;
    std::uint16_t FTlsPort = 0;
};
