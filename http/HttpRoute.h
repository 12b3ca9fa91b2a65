// The route of a request: where its connection goes and what its request line
// names, computed from its target alone, the same way when a request starts
// and when a location moves it.
#pragma once

#include "HttpTarget.h"

#include <string>

struct THttpRoute {
    // The target as written: the scheme ("http" when none was given), the
    // host, the port as the URL or location names it (empty: the scheme's
    // default) and the path with its query (possibly empty).
    THttpTarget Origin;
    bool Tls = false;     // the origin is https
    bool Proxied = false; // the connection goes to a proxy
    bool Tunnel = false;  // through that proxy, a CONNECT tunnel carries TLS to the origin
    std::string ServerHost; // what the connection goes to: the origin, or the proxy
    std::string ServerPort;
    std::string TargetHost; // what the Host field names
    std::string RequestPath; // what the request line names
    std::string CurrentUrl;
};

// The route to Origin, directly or (Proxy not empty) through the proxy
// "host[:port]", ProxyPort when it names no port. Through a proxy, a plain
// request names the whole URL on its request line, without credentials; a
// tunnel's request names only the path, as an origin expects it.
THttpRoute RouteTo(const THttpTarget& Origin, const std::string& Proxy, const std::string& ProxyPort);

// The target a location received on this route is resolved against: the
// scheme's default port left out, except on a proxy's plain request, whose
// request line names the port as it was written.
THttpTarget LocationBase(const THttpRoute& Route);

// The origin a route's target belongs to, as one text: scheme, host and
// port (the scheme's default when none is named), letter case ignored.
std::string OriginOf(const THttpRoute& Route);
