// The request header as a function of the settings: its lines in the order
// they go out, without their line ends and without the empty line that ends
// the header, so that the component can pass each through OnCommand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a request header is written from: the component's settings and the
// route of the request.
struct THttpRequestHeaderSettings {
    std::string Method;      // "GET", "POST", "HEAD"
    std::string Version;     // "1.0"
    std::string RequestPath; // what the request line names
    std::string TargetHost;  // what the Host field names
    std::string Sender;
    std::string Accept;
    std::string AcceptEncoding;
    std::string Reference;
    std::string ContentTypePost;
    std::string Agent;
    bool NoCache = false;
    int64_t PostSize = 0;     // the Content-Length of a POST
    double ModifiedSince = 0; // 0: no If-Modified-Since
    std::string Username;
    std::string Password;
    bool Proxied = false; // the request goes to a proxy
    bool Tls = false;     // the origin is https: through a proxy, inside a tunnel
    std::string ProxyUsername;
    std::string ProxyPassword;
    std::string Cookie;
    std::string ContentRangeBegin;
    std::string ContentRangeEnd;
    std::vector<std::string> ExtraHeaders; // as THttpCli::ExtraHeaders; checked by ParseExtraHeader first
};

// One line of THttpCli::ExtraHeaders taken apart:
//   "Name: value"  sends the line, in place of the component's own of that name
//   "Name:"        (nothing but blanks after the colon) removes the component's
//                  line of that name and sends none
//   "Name;"        sends "Name:" with an empty value
// Blanks around the value are dropped.
struct TExtraHeader {
    std::string Name;
    std::string Value;
    bool Remove = false;
};

// Empty when Line is one of the forms above, with its parts in Header;
// otherwise why it is refused: a control byte anywhere (CR or LF would end the
// line early and start another), a name that is empty or not a token (a blank
// in it), or neither a colon nor the ending semicolon.
std::string ParseExtraHeader(const std::string& Line, TExtraHeader& Header);

// The request line, then From, Accept, Accept-Encoding, Referer, Content-Type (POST),
// User-Agent, Host, Pragma, Content-Length (POST), If-Modified-Since,
// Authorization, Proxy-Authorization (through a proxy, never inside a tunnel:
// the origin must not see the proxy's credentials; CONNECT carried them),
// Cookie and Range, each only when its setting asks for it.
// Then the extra lines: one named as a line above (letters in any case) takes
// that line's place, those of one name in their order, and a removal leaves the
// place empty; the others follow the component's lines in their order. A line
// that ParseExtraHeader refuses is left out (the component refuses the request
// before it gets here).
std::vector<std::string> RequestHeaderLines(const THttpRequestHeaderSettings& S);
