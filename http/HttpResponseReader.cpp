// Response reader of THttpCli: what the receiver's events mean to the
// component. The status line and the header fields, the end of the header
// (relocation or document), the document without a header, and the document
// data.
#include "THttpCli.h"

#include "AsciiText.h"
#include "HttpHelpers.h"
#include "HttpResponseText.h"
#include "HttpTarget.h"

#include <algorithm>
#include <optional>

void THttpCli::HandleHeaderLine()
{
    if (KeepAlive && PassOverInterim())
        return;
    if (HeaderLineCount == 0) {
        FExchange.ResponseLength = -1;
        FExchange.BodyBytes = 0;
        FireHeaderBegin();
    }
    ++HeaderLineCount;
    const std::string line = CurrentLine;
    const THttpReceiver::TEvent kind = THttpReceiver::HeaderLineKind(line);

    if (kind == THttpReceiver::TEvent::Headerless) {
        // A document without a header: the receiver hands this line on again,
        // with its line end as it came, as the document's first block, and
        // what follows it as it is, instead of cutting it into lines.
        if (ContentType.empty())
            ContentType = "text/html";
        LineHandler = &THttpCli::HandleDocumentData;
        EnterState(HttpState::AwaitingBody);
        FireHeaderEnd();
        return;
    }

    if (kind == THttpReceiver::TEvent::HeaderLine) {
        ResponseHeader.push_back(line);
        if (IsStatusLine(line)) {
            // A status that is no number leaves StatusCode and ReasonPhrase as they were.
            THttpStatus status = ReadStatusLine(line);
            StatusCode = status.Code;
            ReasonPhrase = std::move(status.Reason);
            FExchange.Framing.Http10 = line.compare(0, 8, "HTTP/1.0") == 0;
        } else if (const std::optional<THttpField> field = ReadField(line)) {
            const std::string& name = field->Name;
            const std::string& value = field->Value;
            if (KeepAlive)
                NoteFramingField(name, value);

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
        HeaderLineCount = 0;
        BodyBlockCount = 0;
        if (KeepAlive) {
            if (!StartResponseBody())
                return;
            if (FExchange.Framing.End != THttpReceiver::TBodyEnd::AtClose) {
                // Its body is read to its end and dropped, so that the
                // connection can carry the next request.
                FExchange.Framing.SkipBody = true;
                return;
            }
        }
        // Whatever the server sent after this header is dropped.
        Receiver.Discard();
        Socket->OnSessionClosed = [this](TWSocket* S, uint16_t E) { RestartAfterRelocation(S, E); };
        Socket->Close();
        return;
    }

    // A program delivered as a page is named as one.
    const size_t dot = DocumentName.rfind('.');
    if (dot != std::string::npos && DocumentName.find_first_of(":\\", dot) == std::string::npos
        && LowerAscii(DocumentName.substr(dot)) == ".exe" && ContentType == "text/html")
        SetExtension(DocumentName, "htm");
    // HTTP/1.0: the close ends every body. On a persistent connection, a
    // body of Content-Length bytes, chunks, or none at all (HEAD, 1xx, 204,
    // 304), chosen from the request, the status and the fields. What arrived
    // behind the header follows from the receiver as the first block.
    if (!KeepAlive)
        Receiver.StartBody(THttpReceiver::TBodyEnd::AtClose);
    else if (!StartResponseBody())
        return;
    LineHandler = &THttpCli::HandleDocumentData;
    EnterState(HttpState::AwaitingBody);
    FireHeaderEnd();
}

void THttpCli::ApplyLocation(const std::string& Location)
{
    const std::string l = TrimBlanks(Location);
    if (l.empty())
        return; // points nowhere: the response is taken as it is
    if (HoldsControlByte(l)) {
        FailRequest(ControlByteRefusal("relocation", "the location"), 0);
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
