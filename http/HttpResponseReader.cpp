// Response reader of THttpCli: the status line and the header fields, the end
// of the header (relocation or document), the header-less document, the
// document data, and the proxy's answer to a CONNECT.
#include "THttpCli.h"

#include "Application.h"
#include "AsciiText.h"
#include "HttpHelpers.h"
#include "HttpResponseText.h"
#include "HttpTarget.h"

#include <algorithm>
#include <optional>

void THttpCli::HandleHeaderLine()
{
    if (HeaderLineCount == 0) {
        FExchange.ResponseLength = -1;
        FExchange.BodyBytes = 0;
        FireHeaderBegin();
    }
    ++HeaderLineCount;
    const std::string line = CurrentLine;

    if (UpperAscii(line.substr(0, 6)) == "<HTML>") {
        // A document without a header: this line is its first.
        if (ContentType.empty())
            ContentType = "text/html";
        EnterState(HttpState::AwaitingBody);
        LineHandler = &THttpCli::HandleDocumentData;
        FireHeaderEnd();
        // The document keeps its bytes as they were sent: the line gets its
        // line end back, and what follows it in the buffer goes on as it is
        // instead of being cut into lines.
        CurrentLine = line + (FLineEndHadCR ? "\r\n" : "\n");
        HandleDocumentData();
        if (ReceiveLength > 0) {
            CurrentLine.assign(ReceiveBuffer.data(), static_cast<size_t>(ReceiveLength));
            HandleDocumentData();
            ReceiveLength = 0;
        }
        return;
    }

    if (!line.empty()) {
        ResponseHeader.push_back(line);
        if (IsStatusLine(line)) {
            // A status that is no number leaves StatusCode and ReasonPhrase as they were.
            THttpStatus status = ReadStatusLine(line);
            StatusCode = status.Code;
            ReasonPhrase = std::move(status.Reason);
        } else if (const std::optional<THttpField> field = ReadField(line)) {
            const std::string& name = field->Name;
            const std::string& value = field->Value;

            if (name == "location") {
                ApplyLocation(value);
            } else if (name == "content-length") {
                ContentLength = StrToInt(value);
                FExchange.ResponseLength = ContentLength;
            } else if (name == "content-range") {
                // A value that would make the next request refused is not
                // taken, so that no server can make later requests fail.
                if (const std::optional<TContentRange> range = ReadContentRange(value)) {
                    ContentRangeBegin = range->Begin;
                    ContentRangeEnd = range->End;
                }
            } else if (name == "accept-ranges") {
                AcceptRanges = value;
            } else if (name == "content-type") {
                ContentType = LowerAscii(value);
            } else if (name == "www-authenticate") {
                AuthenticateLines.push_back(value);
            } else if (name == "set-cookie") {
                bool accept = true;
                FireCookie(value, accept);
            }
        }
        if (OnHeaderData)
            Fire(OnHeaderData, this);
        // A failing response is cut off at once.
        if (StatusCode >= 400)
            Socket->Close();
        return;
    }

    // The empty line: the header ends.
    if (RelocationPending) {
        FireHeaderEnd();
        if (FExchange.Relocations >= MaxRelocations) {
            FailRequest("HTTP relocation limit exceeded: more than " + std::to_string(MaxRelocations)
                            + " relocations",
                        0);
            return;
        }
        ++FExchange.Relocations;
        // The body of a POST has been sent and taken. 307 and 308 ask for the
        // same request elsewhere: it is sent again, body and all. Any other
        // status moves it on as a GET, as browsers do, rather than repeat at a
        // new place whatever the body did.
        if (RequestType == THttpRequest::Post && !FExchange.PostAsGet) {
            if ((StatusCode == 307 || StatusCode == 308) && PostStream)
                PostStream->SetPosition(FExchange.PostStart);
            else
                FExchange.PostAsGet = true;
        }
        // Whatever the server sent after this header is dropped.
        ReceiveLength = 0;
        HeaderLineCount = 0;
        BodyBlockCount = 0;
        Socket->OnSessionClosed = [this](TWSocket* S, uint16_t E) { RestartAfterRelocation(S, E); };
        Socket->Close();
        return;
    }

    // A program delivered as a page is named as one.
    const size_t dot = DocumentName.rfind('.');
    if (dot != std::string::npos && DocumentName.find_first_of(":\\", dot) == std::string::npos
        && LowerAscii(DocumentName.substr(dot)) == ".exe" && ContentType == "text/html")
        SetExtension(DocumentName, "htm");
    EnterState(HttpState::AwaitingBody);
    LineHandler = &THttpCli::HandleDocumentData;
    FireHeaderEnd();
    if (ReceiveLength > 0) {
        CurrentLine.assign(ReceiveBuffer.data(), static_cast<size_t>(ReceiveLength));
        HandleDocumentData();
        ReceiveLength = 0;
    }
}

void THttpCli::ApplyLocation(const std::string& Location)
{
    const std::string l = TrimBlanks(Location);
    if (l.empty())
        return; // points nowhere: the response is taken as it is
    if (HoldsControlByte(l)) {
        FailRequest("HTTP relocation refused: the location holds a control character", 0);
        return;
    }
    // mailto:, javascript:, ftp: and their kind are nothing this client
    // speaks; sent as HTTP to some host they would fetch the wrong thing.
    if (const std::string scheme = LocationScheme(l); !scheme.empty() && !IsWebScheme(scheme)) {
        FailRequest("HTTP relocation refused: the location's scheme \"" + scheme + "\" is neither http nor https", 0);
        return;
    }
    RelocationPending = true;
    // Through a proxy the connection still goes to the proxy; the target
    // travels in the URL, or, for https, in the CONNECT of the next tunnel.
    TakeRoute(RouteTo(ResolveLocation(LocationBase(FExchange.Route), l), Proxy, ProxyPort));
}

void THttpCli::HandleDocumentData()
{
    if (BodyBlockCount == 0)
        FireDocBegin();
    ++BodyBlockCount;
    const auto n = static_cast<int>(CurrentLine.size());
    FExchange.BodyBytes += n;
    // The counter is 32 bits wide; past 2 GiB it wraps instead of overflowing.
    ReceivedCount = static_cast<int32_t>(static_cast<uint32_t>(ReceivedCount) + static_cast<uint32_t>(n));
    if (ResponseStream && n > 0)
        ResponseStream->WriteBuffer(CurrentLine.data(), n);
    FireDocData(CurrentLine.data(), n);
}

void THttpCli::HandleTunnelLine()
{
    const std::string line = CurrentLine;
    if (!line.empty()) {
        // The status line first; the proxy's other fields say nothing we need.
        if (FExchange.Connection.TunnelLines++ == 0) {
            const std::optional<THttpStatus> status = ReadTunnelStatusLine(line);
            if (!status) {
                FailRequest("the proxy's answer to CONNECT is not HTTP", 0);
                return;
            }
            FExchange.Connection.TunnelStatus = status->Code;
            FExchange.Connection.TunnelReason = status->Reason;
        }
        return;
    }
    if (FExchange.Connection.TunnelLines == 0)
        return; // blank lines before the status line are tolerated, as in a response

    if (FExchange.Connection.TunnelStatus < 200 || FExchange.Connection.TunnelStatus > 299) {
        const int status = FExchange.Connection.TunnelStatus;
        const std::string reason = FExchange.Connection.TunnelReason;
        // The proxy's own refusal, as it gave it; an answer below 400 that is
        // no success still must not pass for one.
        FailRequest("the proxy refused the tunnel: " + std::to_string(status) + " " + reason, 0);
        if (status >= 400) {
            StatusCode = status;
            ReasonPhrase = reason;
        }
        return;
    }
    if (ReceiveLength > 0) {
        // TLS is ours to start: bytes before our hello cannot be the server's.
        FailRequest("the proxy sent data before the tunnel was open", 0);
        return;
    }
    try {
        FExchange.Connection.Tunnel = TTunnel::Handshaking;
        Socket->StartTls();
    } catch (...) {
        FailRequest("TLS could not be started in the tunnel: " + Application::ExceptionMessage(std::current_exception()),
                    0);
    }
}
