// The choice of a URL's proxy, from the command line and the environment.
#include "ProxyChoice.h"

#include "HttpHelpers.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The URL scheme, the host and the no-proxy entries all pass through here before they are
// compared, so that plain == is enough afterwards.
std::string Lower(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for a negative char, which
    // a byte above 127 is where char is signed.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// An empty string is refused as well, so a caller may pass an accepted text to atoi once it has
// also limited its length.
bool AllDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

using TAddress = std::array<uint8_t, 16>;

// Four decimal parts of 0 to 255, nothing else: the form a URL's host has
// when it is an address.
std::optional<TAddress> ParseIpv4(const std::string& text)
{
    // An IPv4 address takes bytes 0 to 3 and the other twelve stay zero; readers must therefore
    // stop at a width of 4.
    TAddress a{};
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        // The limit of three digits comes before atoi, so the number cannot overflow an int. An
        // empty part, as in "1..2.3", fails here too.
        if (end == pos || end - pos > 3)
            return std::nullopt;
        const int value = std::atoi(text.substr(pos, end - pos).c_str());
        if (value > 255)
            return std::nullopt;
        a[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
        // The first three parts need a dot after them and the fourth must end the text, so "1.2.3"
        // and "1.2.3.4.5" are both refused and are then treated as names by NoProxyMatches.
        if (part < 3) {
            if (end >= text.size() || text[end] != '.')
                return std::nullopt;
            pos = end + 1;
        } else if (end != text.size()) {
            return std::nullopt;
        }
    }
    return a;
}

// Groups of up to four hex digits, one "::" standing for the zero groups it
// leaves out, and an IPv4 address as the last 32 bits if written so.
std::optional<TAddress> ParseIpv6(const std::string& text)
{
    // Groups before the "::" collect in head and those after it in tail, because the number of
    // zero groups between them is known only when the whole text has been read.
    std::vector<uint16_t> head, tail;
    bool gap = false;
    size_t pos = 0;
    // A leading "::" is taken here, since the loop expects a group at pos and would refuse the
    // empty one.
    if (text.rfind("::", 0) == 0) {
        gap = true;
        pos = 2;
    }
    std::optional<TAddress> lastV4;
    while (pos < text.size()) {
        std::vector<uint16_t>& groups = gap ? tail : head;
        size_t end = text.find(':', pos);
        const std::string group = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (end == std::string::npos && group.find('.') != std::string::npos) {
            lastV4 = ParseIpv4(group);
            if (!lastV4)
                return std::nullopt;
            groups.push_back(static_cast<uint16_t>((*lastV4)[0] << 8 | (*lastV4)[1]));
            groups.push_back(static_cast<uint16_t>((*lastV4)[2] << 8 | (*lastV4)[3]));
            break;
        }
        if (group.empty() || group.size() > 4)
            return std::nullopt;
        for (const char c : group)
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return std::nullopt;
        groups.push_back(static_cast<uint16_t>(std::strtoul(group.c_str(), nullptr, 16)));
        if (end == std::string::npos)
            break;
        // In "1::2" the ':' that ends the group "1" is followed by another, so the gap opens and
        // the second ':' is skipped; the next group then goes to tail.
        if (end + 1 < text.size() && text[end + 1] == ':') {
            if (gap)
                return std::nullopt; // a second "::"
            gap = true;
            end += 1;
        } else if (end + 1 == text.size()) {
            return std::nullopt; // a single ':' at the end
        }
        pos = end + 1;
    }
    const size_t count = head.size() + tail.size();
    // Without a gap there must be exactly 8 groups. With one, at most 7 may be written, so that
    // "::" stands for at least one group; this also keeps the writes below inside the 16 bytes.
    if (gap ? count > 7 : count != 8)
        return std::nullopt;
    TAddress a{};
    size_t i = 0;
    for (const uint16_t g : head) {
        a[i++] = static_cast<uint8_t>(g >> 8);
        a[i++] = static_cast<uint8_t>(g & 0xff);
    }
    i = 16 - 2 * tail.size();
    for (const uint16_t g : tail) {
        a[i++] = static_cast<uint8_t>(g >> 8);
        a[i++] = static_cast<uint8_t>(g & 0xff);
    }
    return a;
}

std::string StripBrackets(const std::string& s)
{
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
        return s.substr(1, s.size() - 2);
    return s;
}

// An entry ADDRESS or ADDRESS/BITS against an address host of width bytes.
// As curl does, a missing or zero BITS compares the whole address, and more
// bits than the address has match nothing.
bool AddressEntryMatches(const TAddress& host, size_t width, std::string entry)
{
    size_t bits = width * 8;
    // The slash is cut off before the brackets are stripped, so the accepted bracketed form is
    // [ADDRESS]/BITS, not [ADDRESS/BITS].
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
        const std::string b = entry.substr(slash + 1);
        entry = entry.substr(0, slash);
        // At most three digits keeps atoi within range; the test against the width below then
        // refuses the numbers that are still too large.
        if (!AllDigits(b) || b.size() > 3)
            return false;
        const size_t n = static_cast<size_t>(std::atoi(b.c_str()));
        if (n > width * 8)
            return false;
        if (n > 0)
            bits = n;
    }
    // The entry is parsed in the host's own family only, so an IPv4 entry never matches an IPv6
    // host, nor the other way round.
    const std::optional<TAddress> net = width == 4 ? ParseIpv4(entry) : ParseIpv6(StripBrackets(entry));
    if (!net)
        return false;
    for (size_t i = 0; i < width && bits > 0; ++i) {
        const size_t take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<uint8_t>(0xff << (8 - take));
        if ((host[i] & mask) != ((*net)[i] & mask))
            return false;
        bits -= take;
    }
    return true;
}

// Expects name in lower case and without its trailing dot, as NoProxyMatches prepares it; only the
// entry is brought to that form here.
bool NameEntryMatches(const std::string& name, std::string entry)
{
    if (!entry.empty() && entry.back() == '.')
        entry.pop_back();
    if (!entry.empty() && entry.front() == '.')
        entry.erase(0, 1);
    // An entry of dots alone, such as ".", ends up empty and must match nothing.
    if (entry.empty())
        return false;
    entry = Lower(entry);
    if (entry.size() == name.size())
        return entry == name;
    return entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.'
           && name.compare(name.size() - entry.size(), entry.size(), entry) == 0;
}

// Returns -1 for a character that is no hex digit, which PercentDecoded relies on to leave a
// malformed escape as it is.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// %XX escapes decoded; a '%' not followed by two hex digits stays as it is.
std::string PercentDecoded(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            // Together with the loop's own step this passes the whole escape, so decoded text is
            // not decoded again: "%2541" gives "%41", not "A".
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string HostOf(const std::string& url)
{
    std::string scheme, user, password, host, port, path;
    SplitUrl(url, scheme, user, password, host, port, path);
    return host;
}

// A URL without "://" counts as http, so http_proxy applies to it.
std::string SchemeOf(const std::string& url)
{
    const size_t colon = url.find("://");
    return colon == std::string::npos ? std::string("http") : Lower(url.substr(0, colon));
}

} // namespace

std::string ProcessEnvironment(const std::string& name)
{
#ifdef _WIN32
    // The system's own lookup, which ignores letter case in names, as
    // curl's Windows build reads them.
    const std::wstring wide(name.begin(), name.end()); // the names asked for are ASCII
    // With no buffer the call returns the size needed, counting the terminating zero, or 0 when
    // the variable is unset.
    const DWORD need = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (need == 0)
        return {};
    std::wstring value(need, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), need);
    // On success the count leaves out the terminating zero and is below need. A larger one means
    // that the value grew between the two calls, and it is then taken as unset.
    if (got == 0 || got >= need)
        return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(got), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(got), out.data(), bytes, nullptr, nullptr);
    return out;
#else
    // getenv returns null for an unset variable, from which a std::string must not be built.
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
#endif
}

bool NoProxyMatches(const std::string& host, const std::string& list)
{
    if (host.empty() || list.empty())
        return false;
    // Only a list that is exactly "*" matches everything; a "*" among other entries is compared as
    // a literal name.
    if (list == "*")
        return true;
    std::string name = Lower(StripBrackets(host));
    // The host's form decides how every entry is read: an address host is compared with address
    // entries only, a name with names only. Brackets are stripped first because ParseIpv6 refuses
    // them.
    const std::optional<TAddress> v4 = ParseIpv4(name);
    const std::optional<TAddress> v6 = v4 ? std::nullopt : ParseIpv6(name);
    if (!v4 && !v6 && !name.empty() && name.back() == '.')
        name.pop_back();
    size_t pos = 0;
    while (pos < list.size()) {
        // Runs of commas and blanks are skipped together, so "a, ,b" holds two entries and a
        // trailing separator adds none.
        while (pos < list.size() && (IsBlank(list[pos]) || list[pos] == ','))
            ++pos;
        size_t end = pos;
        while (end < list.size() && !IsBlank(list[end]) && list[end] != ',')
            ++end;
        if (end > pos) {
            const std::string entry = list.substr(pos, end - pos);
            const bool match = v4   ? AddressEntryMatches(*v4, 4, entry)
                               : v6 ? AddressEntryMatches(*v6, 16, entry)
                                    : NameEntryMatches(name, entry);
            if (match)
                return true;
        }
        pos = end;
    }
    return false;
}

std::string ParseProxyAddress(const std::string& text, TProxyAddress& address)
{
    address = {};
    std::string rest = text;
    if (const size_t colon = text.find("://"); colon != std::string::npos) {
        const std::string scheme = Lower(text.substr(0, colon));
        if (scheme != "http")
            return "proxy '" + text + "': the scheme " + scheme +
                   ":// is not supported (only HTTP proxies: HOST[:PORT] or http://HOST[:PORT])";
        rest = text.substr(colon + 3);
    }
    // The path is cut off before the '@' is looked for, so an '@' in the path is not taken for the
    // end of the credentials. A '/' inside a password must be written %2F.
    rest = rest.substr(0, rest.find('/'));
    // The last '@' separates the credentials, and the first ':' in them ends the user name.
    // "u:p%40x@proxy:8080" gives user "u", password "p@x" and host "proxy:8080"; decoding after
    // the split keeps an escaped ':' or '@' from acting as a separator.
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string userInfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t colon = userInfo.find(':');
        address.HasUser = true;
        address.User = PercentDecoded(userInfo.substr(0, colon));
        address.Password = colon == std::string::npos ? std::string() : PercentDecoded(userInfo.substr(colon + 1));
    }
    if (rest.empty() || rest[0] == ':')
        return "proxy '" + text + "': no host name";
    address.HostPort = rest;
    return {};
}

TProxyChoice ChooseProxy(const std::string& url, const TProxyCommandLine& commandLine, const TEnvLookup& env)
{
    TProxyChoice choice;
    const std::string host = HostOf(url);

    // The no-proxy list spares a host from every proxy, -x's too, as curl's does.
    std::string noProxy = commandLine.NoProxy, noProxyFrom = "--noproxy";
    // A given --noproxy keeps the environment's lists unread even when its own value is empty,
    // which then spares no host. Otherwise the first non-empty variable wins and the two are not
    // merged.
    if (!commandLine.HasNoProxy) {
        for (const char* name : {"no_proxy", "NO_PROXY"}) {
            noProxy = env(name);
            if (!noProxy.empty()) {
                noProxyFrom = name;
                choice.Notes.push_back(std::string("Uses proxy env variable ") + name + " == '" + noProxy + "'");
                break;
            }
        }
    }
    if (NoProxyMatches(host, noProxy)) {
        choice.Notes.push_back("Host '" + host + "' matches " + noProxyFrom + " '" + noProxy + "': no proxy");
        return choice;
    }

    std::string proxy;
    if (commandLine.HasProxy) {
        proxy = commandLine.Proxy;
        if (proxy.empty()) {
            choice.Notes.push_back("--proxy \"\": no proxy (the environment is not read)");
            return choice;
        }
        choice.Notes.push_back("Uses proxy '" + proxy + "' of --proxy");
    } else {
        // http_proxy in lower case only: a CGI program finds the client's
        // Proxy header in HTTP_PROXY.
        const std::string scheme = SchemeOf(url);
        std::vector<std::string> names{scheme + "_proxy"};
        // For https the order is https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY. Other schemes get
        // an empty name here, which the loop skips.
        if (scheme != "http")
            names.push_back(scheme == "https" ? "HTTPS_PROXY" : "");
        names.push_back("all_proxy");
        names.push_back("ALL_PROXY");
        for (const std::string& name : names) {
            if (name.empty())
                continue;
            proxy = env(name);
            if (!proxy.empty()) {
                choice.Notes.push_back("Uses proxy env variable " + name + " == '" + proxy + "'");
                break;
            }
        }
        if (proxy.empty()) {
            if (scheme == "http" && !env("HTTP_PROXY").empty())
                choice.Notes.push_back("HTTP_PROXY ignored: for http URLs only http_proxy, in lower case, is read");
            return choice;
        }
    }
    // A proxy that cannot be used leaves Proxied false with Error set, so a caller must check
    // Error first, or it would take the result for a direct connection; TClientSetUp::SetUp raises
    // it.
    choice.Error = ParseProxyAddress(proxy, choice.Address);
    choice.Proxied = choice.Error.empty();
    return choice;
}
