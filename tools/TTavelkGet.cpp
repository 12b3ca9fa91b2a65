// tavelk-get's run: the component's events turned into output, and the end of
// the request turned into an exit status.
#include "TTavelkGet.h"

#include "Application.h"
#include "AsciiText.h"
#include "Exception.h"
#include "NotifyWindow.h"

#include <algorithm>
#include <cctype>

TVerdict JudgeOutcome(const TRequestOutcome& o)
{
    if (o.LocalFailure)
        return {1, o.LocalMessage};
    if (o.StatusCode >= 400)
        return {1, o.ReasonPhrase.empty() ? "HTTP status " + std::to_string(o.StatusCode) : o.ReasonPhrase};
    if (!o.ResponseSeen)
        return {1, "empty reply from server"};
    const bool hasBody = !o.Head && o.StatusCode >= 200 && o.StatusCode < 300 && o.StatusCode != 204;
    if (hasBody && o.DeclaredLength >= 0 && o.DocumentBytes < o.DeclaredLength)
        return {1, "document incomplete: " + std::to_string(o.DocumentBytes) + " of " +
                       std::to_string(o.DeclaredLength) + " bytes received"};
    return {0, {}};
}

std::optional<int64_t> ContentLengthOf(const std::string& line)
{
    static const std::string name = "content-length:";
    if (line.size() < name.size())
        return std::nullopt;
    if (!SameAsciiText(std::string_view(line).substr(0, name.size()), name))
        return std::nullopt;
    const std::string value = TrimBlanks(std::string_view(line).substr(name.size()));
    if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(value);
}

namespace {

// The document's way to the output. A response of 400 or more is a failure,
// not a document: the page the server sends with it (which arrives when it
// came in one piece with the header) is dropped, so that standard output
// carries documents only, as -o does.
class TDocumentStream : public TStream {
public:
    TDocumentStream(TStream& out, const THttpCli& cli) : Out(out), Cli(cli) {}

    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override
    {
        if (Cli.StatusCode >= 400)
            return count;
        return Out.Write(buffer, count);
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return Out.Seek(offset, origin); }

private:
    TStream& Out;
    const THttpCli& Cli;
};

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

TTavelkGet::TTavelkGet(TGetOptions options, TGetIo io)
    : FOptions(std::move(options)),
      FIo(io),
      FProgress(FOptions.Silent ? nullptr : io.Err, io.ErrIsTerminal,
                io.OutIsTerminal && (FOptions.OutputFile.empty() || FOptions.OutputFile == "-"))
{
    if (FOptions.Head)
        FOptions.Include = true;
}

TTavelkGet::~TTavelkGet() = default;

void TTavelkGet::OpenOutput()
{
    if (FOptions.OutputFile.empty() || FOptions.OutputFile == "-") {
        FOutput = std::make_unique<TFdStream>(FIo.OutFd, OutputBufferSize);
        return;
    }
    FFile = std::make_unique<TOutputFile>(FOptions.OutputFile);
    FOutput = std::make_unique<TFdStream>(FFile->Fd(), OutputBufferSize);
}

void TTavelkGet::OpenPostData()
{
    if (!FOptions.Post)
        return;
    if (FOptions.DataFile != "-") {
        FPostData = std::make_unique<TFileStream>(FOptions.DataFile, TFileMode::OpenRead);
        return;
    }
    // The request states the length of the data before it, so standard input
    // (usually a pipe, which cannot tell its size) is read to its end first.
    auto memory = std::make_unique<TMemoryStream>();
    TFdStream in(FIo.InFd);
    char block[65536];
    for (int64_t n; (n = in.Read(block, sizeof block)) > 0;)
        memory->WriteBuffer(block, n);
    FPostData = std::move(memory);
}

void TTavelkGet::WriteOutput(const std::string& bytes)
{
    FOutput->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    ScheduleFlush();
}

// The socket hands in every block that is waiting before it returns to the
// loop, so a message posted now runs once the data stops coming for the
// moment: a fast download is written in large pieces, a slow one as it comes.
void TTavelkGet::ScheduleFlush()
{
    if (!FFlushPosted && FOutput->Pending() > 0) {
        FFlushPosted = true;
        FNotify->Post(FlushMessage);
    }
}

void TTavelkGet::SetUpClient()
{
    FCli = std::make_unique<THttpCli>();
    THttpCli& cli = *FCli;
    cli.URL = FOptions.Url;
    cli.Proxy = FOptions.Proxy;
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
    cli.ModifiedSince = FOptions.ModifiedSince;
    if (FOptions.HasProxyUser) {
        cli.ProxyUsername = FOptions.ProxyUser;
        cli.ProxyPassword = FOptions.ProxyPassword;
    }
    cli.MaxRelocations = FOptions.MaxRedirs;
    cli.Timeout = FOptions.Timeout;
    FDocument = std::make_unique<TDocumentStream>(*FOutput, cli);
    cli.ResponseStream = FDocument.get();
    cli.PostStream = FPostData.get();

    std::FILE* err = FIo.Err;
    if (FOptions.Verbose) {
        cli.OnStateChange = [err](THttpCli* s) { std::fprintf(err, "* %s\n", StateName(s->State)); };
        cli.OnCommand = [err](THttpCli*, std::string& line) { std::fprintf(err, "> %s\n", line.c_str()); };
    }
    cli.OnLocationChange = [this, err](THttpCli* s) {
        if (FOptions.Verbose)
            std::fprintf(err, "* Location: %s\n", s->CurrentUrl.c_str());
        // The relocated request asks for the same bytes as the first one.
        SetRange();
    };
    cli.OnHeaderBegin = [this](THttpCli*) {
        FOutcome.ResponseSeen = true;
        FOutcome.DeclaredLength = -1;
        FOutcome.DocumentBytes = 0;
        FHeaderLinesPrinted = 0;
    };
    cli.OnHeaderData = [this, err](THttpCli* s) {
        if (s->ResponseHeader.empty())
            return;
        const std::string& line = s->ResponseHeader.back();
        if (FOptions.Verbose)
            std::fprintf(err, "< %s\n", line.c_str());
        if (FOptions.Include) {
            WriteOutput(line + "\r\n");
            ++FHeaderLinesPrinted;
        }
        if (auto length = ContentLengthOf(line))
            FOutcome.DeclaredLength = *length;
    };
    cli.OnHeaderEnd = [this](THttpCli*) {
        if (FOptions.Include && FHeaderLinesPrinted > 0)
            WriteOutput("\r\n");
        FHeaderLinesPrinted = 0;
    };
    cli.OnDocBegin = [this](THttpCli*) { FProgress.Begin(FOutcome.DeclaredLength, TProgressBar::NowMs()); };
    cli.OnDocData = [this](THttpCli*, const void*, int len) {
        FOutcome.DocumentBytes += len;
        ScheduleFlush();
        FProgress.Update(FOutcome.DocumentBytes, TProgressBar::NowMs());
    };
    cli.OnRequestDone = [this](THttpCli*, THttpRequest, uint16_t) { RequestDone(); };
}

// The component sends a range once and then forgets it, and a response's
// Content-Range field would become the next request's range; the command line
// asks for the same range in every request it makes, and for none without -r.
void TTavelkGet::SetRange()
{
    FCli->ContentRangeBegin = FOptions.RangeBegin;
    FCli->ContentRangeEnd = FOptions.RangeEnd;
}

bool TTavelkGet::StartOne()
{
    FOutcome = TRequestOutcome{};
    FOutcome.Head = FOptions.Head;
    FHeaderLinesPrinted = 0;
    const THttpRequest kind = FOptions.Head ? THttpRequest::Head : FOptions.Post ? THttpRequest::Post : THttpRequest::Get;
    try {
        if (FPostData)
            FPostData->SetPosition(0);
        SetRange();
        FCli->StartRequest(kind);
    } catch (const std::exception& e) {
        Fail(e.what());
        return false;
    }
    FRunning = true;
    return true;
}

void TTavelkGet::Fail(const std::string& message)
{
    FVerdict = {1, message.empty() ? "failed" : message};
}

void TTavelkGet::RequestDone()
{
    // A request whose start raised may still report its return to Ready.
    if (!FRunning)
        return;
    FRunning = false;
    FOutput->Flush();
    FProgress.Finish(TProgressBar::NowMs());
    FOutcome.StatusCode = FCli->StatusCode;
    FOutcome.ReasonPhrase = FCli->ReasonPhrase;
    FVerdict = JudgeOutcome(FOutcome);
    ++FDoneCount;
    if (FVerdict.ExitCode == 0 && !FOutput->Failed() && FDoneCount < FOptions.Repeat)
        FNotify->Post(StartNextMessage);
    else
        Application::Terminate();
}

int TTavelkGet::Run()
{
    Application::SetExceptionHandler([this](std::exception_ptr e) {
        Fail(Application::ExceptionMessage(e));
        FRunning = false;
        Application::Terminate();
    });
    FNotify = std::make_unique<TNotifyWindow>([this](unsigned message) {
        if (message == FlushMessage) {
            FFlushPosted = false;
            FOutput->Flush();
        } else if (message == StartNextMessage && !StartOne()) {
            Application::Terminate();
        }
    });

    try {
        // Before anything else, so that a file that cannot be read fails the
        // run before any output file is made.
        for (const std::string& file : FOptions.CaCerts)
            TWSocket::AddTrustedCaFile(file);
        OpenOutput();
        OpenPostData();
        SetUpClient();
        if (StartOne())
            Application::Run();
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    if (FOutput)
        FOutput->Flush();
    FProgress.Finish(TProgressBar::NowMs());

    if (FVerdict.ExitCode == 0 && FOutput && FOutput->Failed())
        Fail(FOutput->ErrorText());
    // A 304 answer to -z says the copy the user has is current: it stays as
    // it is, rather than being replaced by the empty document of the answer.
    const bool notModified = FOutcome.StatusCode == 304 && !FOptions.Include;
    if (FFile) {
        if (FVerdict.ExitCode == 0 && !notModified) {
            try {
                FFile->Commit();
            } catch (const std::exception& e) {
                Fail(e.what());
            }
        } else {
            FFile->Discard();
        }
    }
    // The component goes before the streams it was lent.
    FCli.reset();
    Application::SetExceptionHandler(nullptr);
    if (FVerdict.ExitCode != 0 && (!FOptions.Silent || FOptions.ShowError))
        std::fprintf(FIo.Err, "tavelk-get: %s\n", FVerdict.Message.c_str());
    return FVerdict.ExitCode;
}
