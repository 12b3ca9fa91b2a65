// The target of a request as pure text rules: the file-like document name of a
// URL path, the new target that a location field points to, and the test that
// keeps control bytes (which could split a request) off the wire, with the
// refusal that goes with it.
#pragma once

#include <string>

// Where a request goes: scheme, origin host, port as written (empty: the
// default) and the path with its query.
struct THttpTarget {
    std::string Scheme;
    std::string Host;
    std::string Port;
    std::string Path;
};

// "scheme://host[:port]path"; an empty scheme reads as "http" and an empty
// port is left out. What a proxy gets on the request line, and CurrentUrl.
std::string TargetUrl(const THttpTarget& Target);

// The file-like name of a document from its URL path: the last segment (a
// trailing "/" dropped first), at most 255 characters, cut at the first "?";
// "document.htm" for an empty path or "/".
std::string DocumentNameOf(const std::string& Path);

// The target a location value (blanks around it already trimmed, not empty)
// points to, seen from the current one, by the reference resolution of URLs as
// browsers apply it. An absolute "scheme://host[:port]/path" names everything
// itself (no port: the default); its authority ends at the first "/" or "?";
// "//host/path" keeps the scheme; "/path" keeps scheme, host and port; a
// scheme equal to the current one followed by no "//" ("http:b.htm") is only
// repeated, while the other of http and https takes what follows as the host
// ("https:x" is https://x/); anything else is a reference relative to the
// current path (dot segments removed). A fragment never travels. A scheme
// other than http and https gives a target of that scheme with the rest of
// the location as its path and no host: LocationScheme lets a caller refuse it.
THttpTarget ResolveLocation(const THttpTarget& Current, const std::string& Location);

// The scheme a location or URL reference names ("mailto" of "mailto:x"), or
// the empty text when it names none ("b.htm", "/x", "//host/x", "a/b:c").
std::string LocationScheme(const std::string& Location);
// http or https, in any letter case: the schemes a location may lead to.
bool IsWebScheme(const std::string& Scheme);

// Whether a scheme asks for TLS: "https" in any letter case.
bool IsHttpsScheme(const std::string& Scheme);
// "443" for https, "80" for anything else (every other scheme is spoken as http).
std::string DefaultPortOf(const std::string& Scheme);
// The host as the name lookup and the certificate check want it: an IPv6
// literal loses its brackets ("[::1]" -> "::1"); anything else stays.
std::string BareHost(const std::string& Host);

// True when the text holds a byte below 32 or the byte 127.
bool HoldsControlByte(const std::string& Text);
// The one wording of every refusal for a control byte:
// "HTTP <Act> refused: <What> holds a control character".
std::string ControlByteRefusal(const std::string& Act, const std::string& What);
// Raises EHttpException (HttpRefusedCode) with ControlByteRefusal("request",
// What) when Text holds a control byte; a CR or LF in it could start a request
// of its own.
void RefuseControlBytes(const std::string& What, const std::string& Text);
