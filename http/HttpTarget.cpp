// Document names, relocation targets and the control-byte test.
#include "HttpTarget.h"

#include "AsciiText.h"
#include "EHttpException.h"
#include "HttpHelpers.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// The path without its query.
std::string PathPart(const std::string& Path)
{
    return Path.substr(0, Path.find('?'));
}

// Removes "." and ".." segments from the path part and keeps the query as it is.
std::string RemoveDotSegments(const std::string& PathAndQuery)
{
    const size_t q = PathAndQuery.find('?');
    std::string in = PathAndQuery.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : PathAndQuery.substr(q);
    if (in.find('.') == std::string::npos)
        return PathAndQuery;

    // The segments between the slashes; a leading "/" gives an empty first one.
    std::vector<std::string> out;
    size_t start = 0;
    const bool absolute = !in.empty() && in[0] == '/';
    if (absolute)
        start = 1;
    bool endsInDirectory = false;
    while (start <= in.size()) {
        const size_t slash = in.find('/', start);
        const std::string segment = in.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool last = slash == std::string::npos;
        if (segment == ".") {
            endsInDirectory = last;
        } else if (segment == "..") {
            if (!out.empty())
                out.pop_back();
            endsInDirectory = last;
        } else {
            out.push_back(segment);
            endsInDirectory = false;
        }
        if (last)
            break;
        start = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0)
            result += '/';
        result += out[i];
    }
    if (endsInDirectory && !result.empty() && result.back() != '/')
        result += '/';
    if (result.empty())
        result = "/";
    return result + query;
}

// A scheme by the URL rules: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(const std::string& Text)
{
    if (Text.empty() || !std::isalpha(static_cast<unsigned char>(Text[0])))
        return false;
    for (char c : Text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

bool IsHttpScheme(const std::string& Scheme)
{
    return SameAsciiText(Scheme, "http");
}

// Two schemes name the same protocol (an empty one is http, as our requests speak it).
bool SameScheme(const std::string& A, const std::string& B)
{
    return SameAsciiText(A.empty() ? "http" : A, B.empty() ? "http" : B);
}

// Host, port and path of "scheme://authority/path" or "//authority/path"; the
// user information is dropped. The authority ends at the first "/" or "?", so
// "http://other?x=1" is the host other with the query of its root. An empty
// host keeps the current host (and its port, for the same scheme, unless one
// is named).
THttpTarget FromAuthority(const THttpTarget& Current, const std::string& Scheme, const std::string& Rest)
{
    const size_t end = Rest.find_first_of("/?");
    const std::string authority = Rest.substr(0, end);
    std::string path = end == std::string::npos ? std::string() : Rest.substr(end);
    if (!path.empty() && path[0] == '?')
        path.insert(0, "/");
    std::string proto, user, pass, host, port, none;
    SplitUrl("http://" + authority, proto, user, pass, host, port, none);
    THttpTarget target{Scheme, host, port, RemoveDotSegments(path)};
    if (target.Host.empty()) {
        target.Host = Current.Host;
        if (target.Port.empty() && SameScheme(Scheme, Current.Scheme))
            target.Port = Current.Port;
        if (target.Path.empty())
            target.Path = "/";
    }
    return target;
}

// A reference without scheme and authority, against the current path.
THttpTarget FromRelative(const THttpTarget& Current, const std::string& Reference)
{
    THttpTarget target = Current;
    if (Reference.empty())
        return target;
    if (Reference[0] == '/') {
        target.Path = RemoveDotSegments(Reference);
        return target;
    }
    const std::string base = PathPart(Current.Path);
    if (Reference[0] == '?') {
        target.Path = (base.empty() ? "/" : base) + Reference;
        return target;
    }
    const size_t slash = base.rfind('/');
    const std::string directory = slash == std::string::npos ? "/" : base.substr(0, slash + 1);
    target.Path = RemoveDotSegments(directory + Reference);
    return target;
}

} // namespace

std::string TargetUrl(const THttpTarget& Target)
{
    std::string url = (Target.Scheme.empty() ? std::string("http") : Target.Scheme) + "://" + Target.Host;
    if (!Target.Port.empty())
        url += ":" + Target.Port;
    return url + Target.Path;
}

std::string DocumentNameOf(const std::string& Path)
{
    std::string d = Path;
    if (d.empty() || d == "/")
        return "document.htm";
    if (d.back() == '/')
        d.pop_back();
    // The last "/" anywhere, query included: a "/" inside the query decides.
    const size_t slash = d.rfind('/');
    d = d.substr(slash == std::string::npos ? 0 : slash + 1, 255);
    return d.substr(0, d.find('?'));
}

std::string LocationScheme(const std::string& Location)
{
    // A scheme ends at the first ":" provided no "/", "?" or "#" comes before it.
    const size_t colon = Location.find(':');
    if (colon == std::string::npos || colon > Location.find_first_of("/?#"))
        return {};
    std::string scheme = Location.substr(0, colon);
    return IsScheme(scheme) ? scheme : std::string();
}

bool IsWebScheme(const std::string& Scheme)
{
    return IsHttpScheme(Scheme) || IsHttpsScheme(Scheme);
}

THttpTarget ResolveLocation(const THttpTarget& Current, const std::string& Location)
{
    const std::string l = Location.substr(0, Location.find('#'));
    if (l.rfind("//", 0) == 0)
        return FromAuthority(Current, Current.Scheme, l.substr(2));
    if (!l.empty() && l[0] == '/')
        return FromRelative(Current, l);

    const std::string scheme = LocationScheme(l);
    if (scheme.empty())
        return FromRelative(Current, l);
    const std::string rest = l.substr(scheme.size() + 1);
    if (!IsWebScheme(scheme))
        return {scheme, "", "", rest}; // nothing we fetch: the caller refuses it
    if (rest.rfind("//", 0) == 0)
        return FromAuthority(Current, scheme, rest.substr(2));
    // "http:more" on an http page is a relative reference that merely repeats
    // the scheme ("http:/more" the path /more). Naming the other of http and
    // https, what follows is the authority, however many slashes precede it:
    // "https:x" is https://x/, as browsers read it.
    if (SameScheme(scheme, Current.Scheme))
        return FromRelative(Current, rest);
    return FromAuthority(Current, scheme, rest.substr(std::min(rest.size(), rest.find_first_not_of('/'))));
}

bool IsHttpsScheme(const std::string& Scheme)
{
    return SameAsciiText(Scheme, "https");
}

std::string DefaultPortOf(const std::string& Scheme)
{
    return IsHttpsScheme(Scheme) ? "443" : "80";
}

std::string BareHost(const std::string& Host)
{
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
        return Host.substr(1, Host.size() - 2);
    return Host;
}

bool HoldsControlByte(const std::string& Text)
{
    for (const char c : Text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127)
            return true;
    }
    return false;
}

std::string ControlByteRefusal(const std::string& Act, const std::string& What)
{
    return "HTTP " + Act + " refused: " + What + " holds a control character";
}

void RefuseControlBytes(const std::string& What, const std::string& Text)
{
    if (HoldsControlByte(Text))
        throw EHttpException(ControlByteRefusal("request", What), HttpRefusedCode);
}
