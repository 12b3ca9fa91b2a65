// The lines of a request header.
#include "HttpRequestHeader.h"

#include "HttpHelpers.h"

std::vector<std::string> RequestHeaderLines(const THttpRequestHeaderSettings& S)
{
    const bool post = S.Method == "POST";
    std::vector<std::string> lines;
    lines.push_back(S.Method + " " + S.RequestPath + " HTTP/" + S.Version);
    if (!S.Sender.empty())
        lines.push_back("From: " + S.Sender);
    if (!S.Accept.empty())
        lines.push_back("Accept: " + S.Accept);
    if (!S.Reference.empty())
        lines.push_back("Referer: " + S.Reference);
    if (post && !S.ContentTypePost.empty())
        lines.push_back("Content-Type: " + S.ContentTypePost);
    if (!S.Agent.empty())
        lines.push_back("User-Agent: " + S.Agent);
    lines.push_back("Host: " + S.TargetHost);
    if (S.NoCache)
        lines.push_back("Pragma: no-cache");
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
    if (!S.ContentRangeBegin.empty() || !S.ContentRangeEnd.empty())
        lines.push_back("Range: bytes=" + S.ContentRangeBegin + "-" + S.ContentRangeEnd);
    return lines;
}
