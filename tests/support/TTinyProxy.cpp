// tinyproxy fixture. Run as root without a User line it stays root and says
// so in its log: with one, it could no longer write its log in our private
// folder. Its filter is a whitelist, checked before any name is looked up.
#include "TTinyProxy.h"

#include "TestData.h"

#include <csignal>
#include <stdexcept>

TTinyProxy::TTinyProxy(TTinyProxyOptions options) : FOptions(std::move(options))
{
    if (FOptions.User.find_first_of(" \t\"\r\n") != std::string::npos
        || FOptions.Password.find_first_of(" \t\"\r\n") != std::string::npos)
        throw std::invalid_argument("TTinyProxy: credentials must not hold blanks, quotes or line ends");
    WriteTestFile(FDir.File("filter"), "^127\\.0\\.0\\.1$\n^localhost$\n^::1$\n^\\[::1\\]$\n");
    const std::string configPath = FDir.File("tinyproxy.conf");
    FServer = StartOnFreePort(
        "tinyproxy",
        [&](std::uint16_t port) -> std::vector<std::string> {
            WriteTestFile(configPath, Config(port));
            return {"tinyproxy", "-d", "-c", configPath};
        },
        {FDir.File("tinyproxy.out"), FDir.File("tinyproxy.log")});
}

TTinyProxy::~TTinyProxy()
{
    Stop();
}

void TTinyProxy::Stop()
{
    FServer.Process.Stop(SIGTERM, 5000);
}

std::string TTinyProxy::Config(std::uint16_t port) const
{
    const std::string dir = FDir.Path();
    std::string c;
    c += "Port " + std::to_string(port) + "\n";
    c += "Listen 127.0.0.1\n";
    c += "Bind 127.0.0.1\n";
    c += "Allow 127.0.0.1\n";
    c += "Timeout 30\n";
    c += "MaxClients 32\n";
    c += "LogLevel Info\n";
    c += "LogFile \"" + dir + "/tinyproxy.log\"\n";
    c += "PidFile \"" + dir + "/tinyproxy.pid\"\n";
    c += "Filter \"" + dir + "/filter\"\n";
    c += "FilterType ere\n";
    c += "FilterDefaultDeny Yes\n";
    if (!FOptions.User.empty())
        c += "BasicAuth " + FOptions.User + " " + FOptions.Password + "\n";
    return c;
}

std::string TTinyProxy::HostPort() const
{
    return "127.0.0.1:" + std::to_string(Port());
}

std::string TTinyProxy::Url() const
{
    return "http://" + HostPort();
}

std::string TTinyProxy::Log() const
{
    return ReadTestFile(FDir.File("tinyproxy.log"));
}
