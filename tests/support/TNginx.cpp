// nginx fixture. Everything nginx would write (pid, logs, temporary bodies)
// lives in the fixture's folder, so that it runs as any user and beside other
// instances. Run as root, its workers would switch to "nobody", who cannot
// enter our private folder; they stay root, which is harmless for a server
// that only ever listens on loopback.
#include "TNginx.h"

#include "LoopbackNet.h"
#include "TestData.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unistd.h>

TNginx::TNginx(TNginxOptions options) : FOptions(std::move(options))
{
    const bool tls = !FOptions.CertFile.empty() || !FOptions.KeyFile.empty();
    if (tls && (FOptions.CertFile.empty() || FOptions.KeyFile.empty()))
        throw std::invalid_argument("TNginx: https needs both CertFile and KeyFile");
    // Missing files would only show as nginx failing to start, again and again.
    for (const std::string* file : {&FOptions.CertFile, &FOptions.KeyFile})
        if (tls && !std::filesystem::is_regular_file(*file))
            throw std::invalid_argument("TNginx: no such file: " + *file);
    FDocRoot = FDir.File("www");
    std::filesystem::create_directories(FDocRoot);
    std::filesystem::create_directories(FDir.File("tmp"));
    WriteTestFile(FDocRoot + "/empty", "");

    const std::string configPath = FDir.File("nginx.conf");
    FServer = StartOnFreePort(
        "nginx",
        [&](std::uint16_t port) -> std::vector<std::string> {
            // The https port is picked beside the plain one; when it is taken
            // meanwhile, nginx fails to start and both are picked anew.
            FTlsPort = 0;
            while (tls && (FTlsPort == 0 || FTlsPort == port))
                FTlsPort = FreeLoopbackPort();
            WriteTestFile(configPath, Config(port, FTlsPort));
            return {"nginx", "-p", FDir.Path(), "-c", configPath, "-e", FDir.File("error.log"), "-g", "daemon off;"};
        },
        {FDir.File("nginx.out"), FDir.File("error.log")});
    FPort = FServer.Port;
    // nginx opens its listeners one after the other before it serves any.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tls && !ProcessListensOn(FServer.Process.Pid(), FTlsPort)) {
        if (std::chrono::steady_clock::now() > deadline) {
            Stop();
            throw std::runtime_error("nginx did not listen on its https port; its log:\n" + ErrorLog());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TNginx::~TNginx()
{
    Stop();
}

void TNginx::Stop()
{
    FServer.Process.Stop(SIGTERM, 5000);
}

// The fixed paths of a server block whose redirects point to origin.
std::string TNginx::Locations(const std::string& origin) const
{
    std::string c;
    c += "    location ~ ^/redirect/301/(.*)$ { return 301 " + origin + "/$1; }\n";
    c += "    location ~ ^/redirect/302/(.*)$ { return 302 " + origin + "/$1; }\n";
    c += "    location ~ ^/redirect/relative/(.*)$ { absolute_redirect off; return 302 /$1; }\n";
    c += "    location = /redirect/loop { absolute_redirect off; return 302 /redirect/loop; }\n";
    return c;
}

std::string TNginx::Config(std::uint16_t port, std::uint16_t tlsPort) const
{
    const std::string dir = FDir.Path();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const std::string tlsOrigin = "https://127.0.0.1:" + std::to_string(tlsPort);
    std::string c;
    c += "worker_processes 1;\n";
    if (geteuid() == 0)
        c += "user root root;\n";
    c += "pid " + dir + "/nginx.pid;\n";
    c += "error_log " + dir + "/error.log info;\n";
    c += "events { worker_connections 256; }\n";
    c += "http {\n";
    c += "  access_log " + dir + "/access.log;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c += std::string("  ") + kind + "_temp_path " + dir + "/tmp/" + kind + ";\n";
    c += "  types { text/html html htm; text/plain txt; }\n";
    c += "  default_type application/octet-stream;\n";
    c += "  sendfile on;\n";
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
    c += "    server_name localhost;\n";
    c += "    root " + FDocRoot + ";\n";
    c += Locations(origin);
    if (tlsPort != 0)
        c += "    location ~ ^/redirect/https/(.*)$ { return 302 " + tlsOrigin + "/$1; }\n";
    c += FOptions.ExtraServerConfig;
    c += "\n  }\n";
    if (tlsPort != 0) {
        c += "  server {\n";
        c += "    listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n";
        c += "    server_name localhost;\n";
        c += "    ssl_certificate " + FOptions.CertFile + ";\n";
        c += "    ssl_certificate_key " + FOptions.KeyFile + ";\n";
        c += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
        c += "    root " + FDocRoot + ";\n";
        c += Locations(tlsOrigin);
        c += "    location ~ ^/redirect/http/(.*)$ { return 302 " + origin + "/$1; }\n";
        c += FOptions.ExtraServerConfig;
        c += "\n  }\n";
    }
    c += "}\n";
    return c;
}

std::string TNginx::HostPort() const
{
    return "127.0.0.1:" + std::to_string(FPort);
}

std::string TNginx::Url(std::string_view path) const
{
    std::string url = "http://" + HostPort();
    if (path.empty() || path[0] != '/')
        url += '/';
    url += path;
    return url;
}

std::string TNginx::HttpsUrl(std::string_view path) const
{
    std::string url = "https://127.0.0.1:" + std::to_string(FTlsPort);
    if (path.empty() || path[0] != '/')
        url += '/';
    url += path;
    return url;
}

std::string TNginx::WriteFile(std::string_view path, std::string_view bytes)
{
    while (!path.empty() && path[0] == '/')
        path.remove_prefix(1);
    WriteTestFile(FDocRoot + "/" + std::string(path), bytes);
    return Url(path);
}

std::string TNginx::WriteRandomFile(std::string_view path, std::uint64_t size, std::uint64_t seed)
{
    while (!path.empty() && path[0] == '/')
        path.remove_prefix(1);
    WriteRandomTestFile(FDocRoot + "/" + std::string(path), size, seed);
    return Url(path);
}

std::string TNginx::ErrorLog() const
{
    return ReadTestFile(FDir.File("error.log"));
}

std::string TNginx::AccessLog() const
{
    return ReadTestFile(FDir.File("access.log"));
}
