// The route of a request from its target.
#include "HttpRoute.h"

#include "AsciiText.h"

#include "HttpHelpers.h"

namespace {

std::string PathOrRoot(const std::string& Path)
{
    return Path.empty() ? "/" : Path;
}

// The port as a connection or CONNECT uses it: empty for the scheme's default.
std::string PortBesideDefault(const THttpTarget& Target)
{
    return Target.Port == DefaultPortOf(Target.Scheme) ? std::string() : Target.Port;
}

} // namespace

THttpRoute RouteTo(const THttpTarget& Origin, const std::string& Proxy, const std::string& ProxyPort)
{
    THttpRoute route;
    route.Origin = Origin;
    if (route.Origin.Scheme.empty())
        route.Origin.Scheme = "http";
    const THttpTarget& o = route.Origin;
    route.Tls = IsHttpsScheme(o.Scheme);
    route.Proxied = !Proxy.empty();
    route.Tunnel = route.Tls && route.Proxied;
    route.TargetHost = o.Host;
    if (!route.Proxied) {
        route.ServerHost = o.Host;
        route.ServerPort = o.Port.empty() ? DefaultPortOf(o.Scheme) : o.Port;
        route.RequestPath = PathOrRoot(o.Path);
        route.CurrentUrl = TargetUrl({o.Scheme, o.Host, PortBesideDefault(o), o.Path});
        return route;
    }
    std::string scheme, user, password, path;
    SplitUrl(Proxy, scheme, user, password, route.ServerHost, route.ServerPort, path);
    if (route.ServerPort.empty())
        route.ServerPort = ProxyPort;
    route.CurrentUrl = TargetUrl(o);
    // The proxy needs the whole URL on the request line; inside a tunnel the
    // origin sees an ordinary request for its own path.
    route.RequestPath = route.Tunnel ? PathOrRoot(o.Path) : route.CurrentUrl;
    return route;
}

THttpTarget LocationBase(const THttpRoute& Route)
{
    const THttpTarget& o = Route.Origin;
    if (Route.Proxied && !Route.Tunnel)
        return o;
    return {o.Scheme, o.Host, PortBesideDefault(o), PathOrRoot(o.Path)};
}

std::string OriginOf(const THttpRoute& Route)
{
    const std::string port = !Route.Origin.Port.empty() ? Route.Origin.Port : Route.Tls ? "443" : "80";
    return (Route.Tls ? "https://" : "http://") + LowerAscii(Route.Origin.Host) + ":" + port;
}
