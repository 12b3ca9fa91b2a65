// Request writer of THttpCli: the request header, its lines passed one by one
// through OnCommand and sent in one piece, and the chunks of posted data.
#include "THttpCli.h"

#include "Application.h"
#include "AsciiText.h"
#include "Exception.h"
#include "HttpRequestHeader.h"
#include "HttpTarget.h"

#include <utility>

namespace {

// Why the data to post could not be read: a stream error with the system's
// reason after the stream's own words ("Stream read error: Input/output error").
std::string StreamFailureText(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const EStreamError& E) {
        return E.SystemReason.empty() ? E.Message : E.Message + ": " + E.SystemReason;
    } catch (...) {
        return Application::ExceptionMessage(e);
    }
}

} // namespace

void THttpCli::CheckWireTexts() const
{
    const std::pair<const char*, const std::string*> texts[] = {
        {"Sender", &Sender},
        {"Accept", &Accept},
        {"AcceptEncoding", &AcceptEncoding},
        {"Reference", &Reference},
        {"ContentTypePost", &ContentTypePost},
        {"Agent", &Agent},
        {"Cookie", &Cookie},
        {"ContentRangeBegin", &ContentRangeBegin},
        {"ContentRangeEnd", &ContentRangeEnd},
    };
    for (const auto& [name, text] : texts)
        RefuseControlBytes(name, *text);
    for (const std::string& line : ExtraHeaders) {
        TExtraHeader header;
        const std::string why = ParseExtraHeader(line, header);
        if (!why.empty())
            throw EHttpException("HTTP request refused: a line of ExtraHeaders " + why, RefusedCode);
    }
}

std::vector<std::string> THttpCli::ExtraHeadersForTarget() const
{
    if (OriginOf(FExchange.Route) == FExchange.FirstOrigin)
        return ExtraHeaders;
    // Relocated to another origin: a server may send anyone anywhere, and the
    // caller's credentials were written for the first one.
    std::vector<std::string> lines;
    for (const std::string& line : ExtraHeaders) {
        TExtraHeader header;
        if (ParseExtraHeader(line, header).empty()) {
            const std::string name = LowerAscii(header.Name);
            if (name == "authorization" || name == "cookie")
                continue;
        }
        lines.push_back(line);
    }
    return lines;
}

void THttpCli::SendRequestLine(const std::string& Line)
{
    std::string s = Line;
    if (OnCommand)
        Fire(OnCommand, this, s);
    if (!s.empty())
        RequestBuffer.Write(s.data(), static_cast<int64_t>(s.size()));
    RequestBuffer.Write("\r\n", 2);
}

void THttpCli::WriteRequestHeader(const std::string& Method, const std::string& Version)
{
    // The settings may have changed since the request started (a relocation
    // writes a new header), and the target may come from a location field.
    CheckWireTexts();
    RefuseControlBytes("the target", RequestPath);
    RefuseControlBytes("the target", TargetHost);

    RequestBuffer.Clear();
    FireRequestHeaderBegin();
    // Read after OnRequestHeaderBegin, whose handler may still change a setting.
    THttpRequestHeaderSettings settings;
    settings.Method = Method;
    settings.Version = Version;
    settings.RequestPath = RequestPath;
    settings.TargetHost = TargetHost;
    settings.Sender = Sender;
    settings.Accept = Accept;
    settings.AcceptEncoding = AcceptEncoding;
    settings.Reference = Reference;
    settings.ContentTypePost = ContentTypePost;
    settings.Agent = Agent;
    settings.NoCache = NoCache;
    settings.PostSize = PostStream ? PostStream->Size() : 0;
    settings.ModifiedSince = ModifiedSince;
    settings.Username = Username;
    settings.Password = Password;
    settings.Proxied = !Proxy.empty();
    settings.Tls = FExchange.Route.Tls;
    settings.ProxyUsername = ProxyUsername;
    settings.ProxyPassword = ProxyPassword;
    settings.Cookie = Cookie;
    settings.ContentRangeBegin = ContentRangeBegin;
    settings.ContentRangeEnd = ContentRangeEnd;
    settings.ExtraHeaders = ExtraHeadersForTarget();
    for (const std::string& line : RequestHeaderLines(settings))
        SendRequestLine(line);
    // A range is asked for once; a response may set it again.
    ContentRangeBegin.clear();
    ContentRangeEnd.clear();
    AcceptRanges.clear();
    FireRequestHeaderEnd();
    SendRequestLine("");
    Socket->Send(RequestBuffer.Memory(), static_cast<int>(RequestBuffer.Size()));
    RequestBuffer.Clear();
}

void THttpCli::SendNextPostChunk(TWSocket* /*Sender*/, uint16_t /*Error*/)
{
    // Bound to the socket's drained-queue notification: the earlier data has
    // gone, which is progress for the time limit whatever comes next.
    NoteProgress();
    if (!PostingData)
        return;
    int64_t n = 0;
    try {
        n = PostStream ? PostStream->Read(SendBuffer.data(), BufferSize) : 0;
    } catch (...) {
        // The data cannot be read (a failing disk): the request fails with
        // that reason now. Ending the body here instead would send it short
        // of the length its header gave, and the server would wait for the
        // rest until a time limit ran out.
        PostingData = false;
        SendBuffer.Release();
        FailRequest(StreamFailureText(std::current_exception()), 0);
        return;
    }
    if (n <= 0) {
        PostingData = false;
        SendBuffer.Release();
        FireSendEnd();
        return;
    }
    // The counter is 32 bits wide; past 2 GiB it wraps instead of overflowing.
    SentCount = static_cast<int32_t>(static_cast<uint32_t>(SentCount) + static_cast<uint32_t>(n));
    FireSendData(SendBuffer.data(), static_cast<int>(n));
    Socket->Send(SendBuffer.data(), static_cast<int>(n));
}
