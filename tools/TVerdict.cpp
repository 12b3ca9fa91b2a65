// Outcome to exit status and message: pure logic, called by the run for every
// transfer that ends and by the tests with tables of outcomes.
#include "TVerdict.h"

#include "AsciiText.h"
#include "Exception.h"

#include <algorithm>

// Judges how a request ended and words the result. The tests run in order and the first that
// matches supplies the message, so a local failure hides whatever status came with it. The run
// adds later output errors through Fail and prints the verdict with Line, which masks the URL's
// password.
TVerdict JudgeOutcome(const TRequestOutcome& o)
{
    if (o.LocalFailure)
        return {1, o.LocalMessage};
    if (o.StatusCode >= 400)
        return {1, o.ReasonPhrase.empty() ? "HTTP status " + std::to_string(o.StatusCode) : o.ReasonPhrase};
    if (!o.ResponseSeen)
        return {1, "empty reply from server"};
    // Other answers may declare a length yet carry no document, as a HEAD answer does, so a
    // shortfall there is no failure.
    const bool hasBody = !o.Head && o.StatusCode >= 200 && o.StatusCode < 300 && o.StatusCode != 204;
    if (hasBody && o.DeclaredLength >= 0 && o.DocumentBytes < o.DeclaredLength)
        return {1, "document incomplete: " + std::to_string(o.DocumentBytes) + " of " +
                       std::to_string(o.DeclaredLength) + " bytes received"};
    return {0, {}};
}

void TVerdict::Fail(const std::string& message)
{
    // The first failure stays: a write error after a 404 keeps the HTTP reason.
    if (ExitCode == 0)
        *this = {1, message};
}

std::string TVerdict::Line(const std::string& url, bool severalUrls) const
{
    if (severalUrls)
        return "tavelk-get: " + UrlForMessage(url) + ": " + Message + "\n";
    return "tavelk-get: " + Message + "\n";
}

std::optional<int64_t> ContentLengthOf(const std::string& line)
{
    static const std::string name = "content-length:";
    if (line.size() < name.size())
        return std::nullopt;
    if (!SameAsciiText(std::string_view(line).substr(0, name.size()), name))
        return std::nullopt;
    const std::string value = TrimBlanks(std::string_view(line).substr(name.size()));
    // Eighteen digits always fit in int64_t, so stoll cannot overflow; a sign is refused as a
    // non-digit.
    if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(value);
}

std::string UrlForMessage(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    // Searching back from the end of the authority ignores an @ in the path.
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return url;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string FailureText(const std::exception& e)
{
    if (const auto* stream = dynamic_cast<const EStreamError*>(&e))
        if (!stream->SystemReason.empty())
            return stream->Message + ": " + stream->SystemReason;
    return e.what();
}
