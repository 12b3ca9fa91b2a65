// nginx fixture. Everything nginx would write (pid, logs, temporary bodies)
// lives in the fixture's folder, so that it runs as any user and beside other
// instances. Run as root, its workers would switch to "nobody", who cannot
// enter our private folder; they stay root, which is harmless for a server
// that only ever listens on loopback.
#include "TNginx.h"

#include "TestData.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

TNginx::TNginx(TNginxOptions options) : FOptions(std::move(options))
{
    if (!FOptions.CertFile.empty() || !FOptions.KeyFile.empty())
        throw std::logic_error("TNginx: the https server block is not built yet");
    FDocRoot = FDir.File("www");
    std::filesystem::create_directories(FDocRoot);
    std::filesystem::create_directories(FDir.File("tmp"));
    WriteTestFile(FDocRoot + "/empty", "");

    const std::string configPath = FDir.File("nginx.conf");
    FServer = StartOnFreePort(
        "nginx",
        [&](std::uint16_t port) -> std::vector<std::string> {
            WriteTestFile(configPath, Config(port));
            return {"nginx", "-p", FDir.Path(), "-c", configPath, "-e", FDir.File("error.log"), "-g", "daemon off;"};
        },
        {FDir.File("nginx.out"), FDir.File("error.log")});
    FPort = FServer.Port;
}

TNginx::~TNginx()
{
    Stop();
}

void TNginx::Stop()
{
    FServer.Process.Stop(SIGTERM, 5000);
}

std::string TNginx::Config(std::uint16_t port) const
{
    const std::string dir = FDir.Path();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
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
    c += "    location ~ ^/redirect/301/(.*)$ { return 301 " + origin + "/$1; }\n";
    c += "    location ~ ^/redirect/302/(.*)$ { return 302 " + origin + "/$1; }\n";
    c += "    location ~ ^/redirect/relative/(.*)$ { absolute_redirect off; return 302 /$1; }\n";
    c += "    location = /redirect/loop { absolute_redirect off; return 302 /redirect/loop; }\n";
    c += FOptions.ExtraServerConfig;
    c += "\n  }\n";
    // The https server block joins here, with FOptions.CertFile and KeyFile.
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
