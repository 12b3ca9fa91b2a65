// The component of one transfer, set up as the options say. Its events are
// small: what is the command line's own (verbose lines, the range it asks for
// again after a relocation) is done here, the rest goes to the run's hooks.
#include "TClientSetUp.h"

#include "AsciiText.h"
#include "Exception.h"
#include "HttpTarget.h"
#include "TFdStream.h"

#include <algorithm>
#include <cstring>

namespace {

// Data to post that was read once (standard input), for each transfer to send
// from its own position.
class TBytesReader : public TStream {
public:
    explicit TBytesReader(const std::string& bytes) : Bytes(bytes) {}

    int64_t Read(void* buffer, int64_t count) override
    {
        const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, static_cast<int64_t>(Bytes.size()) - Pos));
        if (n > 0)
            std::memcpy(buffer, Bytes.data() + Pos, static_cast<size_t>(n));
        Pos += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        const int64_t base = origin == TSeekOrigin::Beginning ? 0
                             : origin == TSeekOrigin::Current ? Pos
                                                              : static_cast<int64_t>(Bytes.size());
        Pos = std::max<int64_t>(0, base + offset);
        return Pos;
    }

private:
    const std::string& Bytes;
    int64_t Pos = 0;
};

// The document's way to the output. A response of 400 or more is a failure,
// not a document: the page the server sends with it (which arrives when it
// came in one piece with the header) is dropped, so that standard output
// carries documents only, as -o does. With --compressed the document is
// decoded on the way; the first bytes that do not decode fail the transfer,
// and the rest is dropped.
class TDocumentStream : public TStream {
public:
    TDocumentStream(TStream& out, const THttpCli& cli, TContentDecoder* decoder, TRequestOutcome& outcome)
        : Out(out), Cli(cli), Decoder(decoder), Outcome(outcome)
    {
    }

    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override
    {
        if (Cli.StatusCode >= 400)
            return count;
        if (!Decoder)
            return Out.Write(buffer, count);
        if (!Decoder->Write(buffer, static_cast<size_t>(count), Out) && !Outcome.LocalFailure) {
            Outcome.LocalFailure = true;
            Outcome.LocalMessage = Decoder->Error();
        }
        return count;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return Out.Seek(offset, origin); }

private:
    TStream& Out;
    const THttpCli& Cli;
    TContentDecoder* Decoder;
    TRequestOutcome& Outcome;
};

bool IsContentEncodingLine(const std::string& line)
{
    static const std::string name = "content-encoding:";
    return line.size() >= name.size() && SameAsciiText(std::string_view(line).substr(0, name.size()), name);
}

} // namespace

const char* StateName(HttpState state)
{
    switch (state) {
    case HttpState::Ready: return "Ready";
    case HttpState::NotConnected: return "NotConnected";
    case HttpState::Connected: return "Connected";
    case HttpState::ResolvingHost: return "ResolvingHost";
    case HttpState::HostResolved: return "HostResolved";
    case HttpState::AwaitingHeader: return "AwaitingHeader";
    case HttpState::AwaitingBody: return "AwaitingBody";
    case HttpState::Aborting: return "Aborting";
    }
    return "?";
}

TClientSetUp::TClientSetUp(const TGetOptions& options, std::FILE* err)
    : FOptions(options), FErr(err)
{
}

void TClientSetUp::PreparePost(int inFd)
{
    if (!FOptions.Post)
        return;
    if (FOptions.DataFile == "-") {
        TFdStream in(inFd);
        char block[65536];
        for (int64_t n; (n = in.Read(block, sizeof block)) > 0;)
            FPostBytes.append(block, static_cast<size_t>(n));
    } else {
        TFileStream check(FOptions.DataFile, TFileMode::OpenRead);
    }
}

// The component sends a range once and then forgets it, and a response's
// Content-Range field would become the next request's range; the command line
// asks for the same range in every request it makes, and for none without -r.
void TClientSetUp::SetRange(THttpCli& cli) const
{
    cli.ContentRangeBegin = FOptions.RangeBegin;
    cli.ContentRangeEnd = FOptions.RangeEnd;
}

void TClientSetUp::SetUp(TClient& client, const std::string& url, size_t index, TStream& out,
                         TRequestOutcome& outcome, TClientHooks hooks) const
{
    if (FOptions.Post) {
        if (FOptions.DataFile == "-")
            client.PostData = std::make_unique<TBytesReader>(FPostBytes);
        else
            client.PostData = std::make_unique<TFileStream>(FOptions.DataFile, TFileMode::OpenRead);
    }
    std::FILE* err = FErr;
    const bool verbose = FOptions.Verbose;
    const bool include = FOptions.Include;
    const std::string tag = FTagLines ? "[" + std::to_string(index + 1) + "] " : "";

    const TProxyChoice proxy = ChooseProxy(
        url, {FOptions.HasProxy, FOptions.Proxy, FOptions.HasNoProxy, FOptions.NoProxy}, FEnv);
    if (verbose)
        for (const std::string& note : proxy.Notes)
            std::fprintf(err, "%s* %s\n", tag.c_str(), note.c_str());
    if (!proxy.Error.empty())
        throw Exception(proxy.Error);

    client.Cli = std::make_unique<THttpCli>();
    THttpCli& cli = *client.Cli;
    cli.URL = url;
    cli.Proxy = proxy.Proxied ? proxy.Address.HostPort : std::string();
    if (FOptions.HasUser) {
        cli.Username = FOptions.User;
        cli.Password = FOptions.Password;
    }
    if (!FOptions.ContentType.empty())
        cli.ContentTypePost = FOptions.ContentType;
    if (FOptions.HasAgent)
        cli.Agent = FOptions.Agent;
    cli.Reference = FOptions.Referer;
    cli.Cookie = FOptions.Cookie;
    cli.NoCache = FOptions.NoCache;
    cli.ExtraHeaders = FOptions.Headers;
    cli.ModifiedSince = FOptions.ModifiedSince;
    if (FOptions.HasProxyUser) {
        cli.ProxyUsername = FOptions.ProxyUser;
        cli.ProxyPassword = FOptions.ProxyPassword;
    }
    // Credentials in the proxy's own text win over -U, as in curl.
    if (proxy.Address.HasUser) {
        cli.ProxyUsername = proxy.Address.User;
        cli.ProxyPassword = proxy.Address.Password;
    }
    cli.MaxRelocations = FOptions.MaxRedirs;
    cli.Timeout = FOptions.Timeout;
    cli.KeepAlive = FOptions.KeepAlive;
    cli.ConnectionPool = FPool;
    if (FOptions.Compressed) {
        cli.AcceptEncoding = AcceptedEncodings();
        client.Decoder = std::make_unique<TContentDecoder>();
    }
    client.Document = std::make_unique<TDocumentStream>(out, cli, client.Decoder.get(), outcome);
    cli.ResponseStream = client.Document.get();
    cli.PostStream = client.PostData.get();

    if (verbose) {
        cli.OnStateChange = [err, tag](THttpCli* s) { std::fprintf(err, "%s* %s\n", tag.c_str(), StateName(s->State)); };
        cli.OnCommand = [err, tag](THttpCli*, std::string& line) {
            std::fprintf(err, "%s> %s\n", tag.c_str(), line.c_str());
        };
        // As curl says it: which connection the request goes over, a kept
        // one or a new one and the address that it reached (through a proxy,
        // the proxy's).
        cli.OnSessionConnected = [err, tag](THttpCli* s) {
            const std::string host = BareHost(s->ServerHost);
            if (s->ConnectionReused)
                std::fprintf(err, "%s* Re-using existing connection with host %s\n", tag.c_str(), host.c_str());
            else
                std::fprintf(err, "%s* Connected to %s (%s) port %s\n", tag.c_str(), host.c_str(),
                             BareHost(s->ResolvedAddress).c_str(), s->ServerPort.c_str());
        };
    }
    TClient* c = &client;
    TRequestOutcome* o = &outcome;
    cli.OnLocationChange = [this, verbose, err, tag](THttpCli* s) {
        if (verbose)
            std::fprintf(err, "%s* Location: %s\n", tag.c_str(), s->CurrentUrl.c_str());
        // The relocated request asks for the same bytes as the first one.
        SetRange(*s);
    };
    cli.OnHeaderBegin = [c, o](THttpCli*) {
        o->ResponseSeen = true;
        o->DeclaredLength = -1;
        o->DocumentBytes = 0;
        c->HeaderLinesPrinted = 0;
        c->ContentEncodings.clear();
    };
    cli.OnHeaderData = [c, o, verbose, include, err, tag, output = hooks.Output](THttpCli* s) {
        if (s->ResponseHeader.empty())
            return;
        const std::string& line = s->ResponseHeader.back();
        if (c->Decoder && IsContentEncodingLine(line))
            c->ContentEncodings.push_back(line.substr(line.find(':') + 1));
        if (verbose)
            std::fprintf(err, "%s< %s\n", tag.c_str(), line.c_str());
        if (include) {
            if (output)
                output(line + "\r\n");
            ++c->HeaderLinesPrinted;
        }
        if (auto length = ContentLengthOf(line))
            o->DeclaredLength = *length;
    };
    cli.OnHeaderEnd = [c, include, output = hooks.Output](THttpCli*) {
        if (include && c->HeaderLinesPrinted > 0 && output)
            output("\r\n");
        c->HeaderLinesPrinted = 0;
        // A coding that is not decoded fails the transfer only once a body
        // comes: a relocation's or a HEAD's header alone is no document.
        if (c->Decoder)
            c->Decoder->Begin(c->ContentEncodings);
    };
    if (hooks.DocBegin)
        cli.OnDocBegin = [begin = std::move(hooks.DocBegin)](THttpCli*) { begin(); };
    cli.OnDocData = [o, data = std::move(hooks.DocData)](THttpCli*, const void*, int len) {
        o->DocumentBytes += len;
        if (data)
            data(len);
    };
    // The end of a compressed document is in its data: a body that stops
    // short of it fails, unless the transfer has failed already for a reason
    // that says more (a declared length not reached, a broken connection).
    cli.OnRequestDone = [c, o, done = std::move(hooks.Done)](THttpCli* s, THttpRequest, uint16_t) {
        if (c->Decoder) {
            TRequestOutcome judged = *o;
            judged.StatusCode = s->StatusCode;
            if (JudgeOutcome(judged).ExitCode == 0 && !c->Decoder->End()) {
                o->LocalFailure = true;
                o->LocalMessage = c->Decoder->Error();
            }
        }
        if (done)
            done();
    };
}

void TClientSetUp::Start(TClient& client) const
{
    client.HeaderLinesPrinted = 0;
    if (client.PostData)
        client.PostData->SetPosition(0);
    SetRange(*client.Cli);
    client.Cli->StartRequest(FOptions.Head ? THttpRequest::Head
                             : FOptions.Post ? THttpRequest::Post
                                             : THttpRequest::Get);
}
