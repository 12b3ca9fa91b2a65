// The lines of a request header.
#include "HttpRequestHeader.h"

#include "HttpHelpers.h"

#include <cctype>
#include <cstring>

namespace {

// The characters a field name may be made of.
bool IsTokenByte(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the zero that ends its string, so a zero byte has to be ruled out first or
    // it would pass as a token character.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(const std::string& Text)
{
    if (Text.empty())
        return false;
    for (const char c : Text)
        if (!IsTokenByte(c))
            return false;
    return true;
}

// Strips spaces at both ends and keeps those inside. Tabs are not looked for: ParseExtraHeader
// refuses them as control bytes before it calls this.
std::string WithoutBlanks(const std::string& Text)
{
    const size_t first = Text.find_first_not_of(' ');
    // Text of nothing but spaces, or no text; substr would throw on npos.
    if (first == std::string::npos)
        return {};
    return Text.substr(first, Text.find_last_not_of(' ') - first + 1);
}

// Compares without regard to letter case. The casts matter because tolower is undefined for a
// negative char.
bool SameName(const std::string& A, const std::string& B)
{
    if (A.size() != B.size())
        return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i])))
            return false;
    return true;
}

std::string LineOf(const TExtraHeader& Header)
{
    return Header.Name + ":" + (Header.Value.empty() ? "" : " " + Header.Value);
}

// The component's lines with the extra ones put in: in place of a line of
// the same name, or after all of them.
std::vector<std::string> WithExtraHeaders(const std::vector<std::string>& Own, const std::vector<std::string>& Lines)
{
    std::vector<TExtraHeader> extra;
    // A line that does not parse is skipped here without a word; its reason is dropped.
    for (const std::string& line : Lines) {
        TExtraHeader h;
        if (ParseExtraHeader(line, h).empty())
            extra.push_back(h);
    }
    if (extra.empty())
        return Own;
    std::vector<std::string> result;
    std::vector<bool> placed(extra.size(), false);
    for (size_t i = 0; i < Own.size(); ++i) {
        // The request line is no field; every other line is "Name: value".
        const std::string name = i == 0 ? std::string() : Own[i].substr(0, Own[i].find(':'));
        bool replaced = false;
        // No break at the first match: each extra line of this name must be marked as placed, or
        // the last loop would send it a second time.
        for (size_t k = 0; k < extra.size(); ++k)
            if (!name.empty() && SameName(extra[k].Name, name)) {
                replaced = true;
                placed[k] = true;
            }
        if (replaced) {
            // With "Accept: a", "Accept:" and "Accept: b" the component's Accept gives way to a
            // and b, in that order; the removal adds nothing. A removal alone leaves no line.
            for (const TExtraHeader& h : extra)
                if (!h.Remove && SameName(h.Name, name))
                    result.push_back(LineOf(h));
        } else
            result.push_back(Own[i]);
    }
    // What matched none of the component's lines goes last. A removal that found nothing to remove
    // is dropped.
    for (size_t k = 0; k < extra.size(); ++k)
        if (!placed[k] && !extra[k].Remove)
            result.push_back(LineOf(extra[k]));
    return result;
}

} // namespace

std::string ParseExtraHeader(const std::string& Line, TExtraHeader& Header)
{
    // Starts from a blank Header so that nothing of an earlier line stays. Name is filled in only
    // once all checks have passed; after a refusal Value and Remove may already be set.
    Header = TExtraHeader{};
    for (const char c : Line) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127)
            return "holds a control character";
    }
    // The first colon divides the line, so a value may hold more of them: "X-Time: 12:30" gives
    // the value "12:30".
    const size_t colon = Line.find(':');
    std::string name;
    if (colon != std::string::npos) {
        name = Line.substr(0, colon);
        Header.Value = WithoutBlanks(Line.substr(colon + 1));
        Header.Remove = Header.Value.empty();
    } else {
        // Blanks around the whole line are dropped in this form, but one before the semicolon
        // stays in the name and gets it refused: " X-A; " passes, "X-A ;" does not.
        const std::string line = WithoutBlanks(Line);
        if (line.empty() || line.back() != ';')
            return "is neither \"Name: value\", \"Name:\" nor \"Name;\"";
        name = line.substr(0, line.size() - 1);
    }
    if (name.empty())
        return "has no name";
    if (!IsToken(name))
        return "has a name with a character a name may not hold (a blank, a colon, a quote...)";
    Header.Name = name;
    return {};
}

std::vector<std::string> RequestHeaderLines(const THttpRequestHeaderSettings& S)
{
    const bool post = S.Method == "POST";
    std::vector<std::string> lines;
    // Must stay the first line: WithExtraHeaders exempts index 0 from replacement.
    lines.push_back(S.Method + " " + S.RequestPath + " HTTP/" + S.Version);
    if (!S.Sender.empty())
        lines.push_back("From: " + S.Sender);
    if (!S.Accept.empty())
        lines.push_back("Accept: " + S.Accept);
    if (!S.AcceptEncoding.empty())
        lines.push_back("Accept-Encoding: " + S.AcceptEncoding);
    if (!S.Reference.empty())
        lines.push_back("Referer: " + S.Reference);
    if (post && !S.ContentTypePost.empty())
        lines.push_back("Content-Type: " + S.ContentTypePost);
    if (!S.Agent.empty())
        lines.push_back("User-Agent: " + S.Agent);
    lines.push_back("Host: " + S.TargetHost);
    if (S.NoCache)
        lines.push_back("Pragma: no-cache");
    // Sent for an empty POST too, as "Content-Length: 0".
    if (post)
        lines.push_back("Content-Length: " + std::to_string(S.PostSize));
    if (S.ModifiedSince != 0.0)
        lines.push_back("If-Modified-Since: " + FormatHttpDate(S.ModifiedSince) + " GMT");
    if (!S.Username.empty())
        lines.push_back("Authorization: Basic " + EncodeText(EncodingMode::Base64Mode, S.Username + ":" + S.Password));
    if (S.Proxied && !S.ProxyUsername.empty() && !S.Tls)
        lines.push_back("Proxy-Authorization: Basic "
                        + EncodeText(EncodingMode::Base64Mode, S.ProxyUsername + ":" + S.ProxyPassword));
    if (!S.Cookie.empty())
        lines.push_back("Cookie: " + S.Cookie);
    // One bound is enough: a begin of 500 alone gives "bytes=500-", from there to the end; an end
    // of 200 alone gives "bytes=-200", which in HTTP means the last 200 bytes.
    if (!S.ContentRangeBegin.empty() || !S.ContentRangeEnd.empty())
        lines.push_back("Range: bytes=" + S.ContentRangeBegin + "-" + S.ContentRangeEnd);
    return WithExtraHeaders(lines, S.ExtraHeaders);
}
