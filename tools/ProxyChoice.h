// Which proxy, if any, a URL goes through: -x, --noproxy and the environment
// (http_proxy, https_proxy, all_proxy, no_proxy and their upper-case forms),
// read as curl reads them. Pure: the environment comes through a function, so
// that tests give their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The value of an environment variable; empty when it is unset or empty (an
// empty variable counts as unset, as curl takes it).
using TEnvLookup = std::function<std::string(const std::string& name)>;

// The process's environment. On Windows the names are not case-sensitive
// there: "http_proxy" finds HTTP_PROXY too.
std::string ProcessEnvironment(const std::string& name);

// What the command line says about proxies.
struct TProxyCommandLine {
    bool HasProxy = false;      // -x given; "" means no proxy, the environment unread
    std::string Proxy;
    bool HasNoProxy = false;    // --noproxy given: it replaces no_proxy
    std::string NoProxy;
};

// A proxy as given: [http://][USER[:PASSWORD]@]HOST[:PORT][/...].
struct TProxyAddress {
    std::string HostPort;       // HOST[:PORT] as THttpCli::Proxy takes it
    bool HasUser = false;       // the text carried USER[:PASSWORD]@
    std::string User;           // percent-decoded
    std::string Password;
};
// Empty error when text is a proxy this tool can talk to; otherwise why not.
std::string ParseProxyAddress(const std::string& text, TProxyAddress& address);

struct TProxyChoice {
    bool Proxied = false;
    TProxyAddress Address;      // when Proxied
    std::vector<std::string> Notes; // why, one line each, for -v (without "* ")
    std::string Error;          // the chosen proxy cannot be used: the transfer fails with this
};

// The proxy for url.
TProxyChoice ChooseProxy(const std::string& url, const TProxyCommandLine& commandLine, const TEnvLookup& env);

// Whether the no-proxy list spares host (a name, an IPv4 address, an IPv6
// address with or without brackets). Entries are separated by commas or
// blanks; a name matches itself and the names under it at a dot (a leading
// or trailing dot is ignored), letter case aside; an address or a range
// ADDRESS/BITS matches an address host of its family; "*" as the whole list
// matches every host.
bool NoProxyMatches(const std::string& host, const std::string& list);
