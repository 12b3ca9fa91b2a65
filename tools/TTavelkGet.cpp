// tavelk-get's run: the transfers planned from the URLs and outputs, started
// one after another or (-Z) up to --parallel-max at once, each component's
// events turned into output, and the ends of the transfers turned into an
// exit status.
#include "TTavelkGet.h"

#include "Application.h"
#include "AsciiText.h"
#include "Exception.h"
#include "NotifyWindow.h"
#include "System.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#ifndef _WIN32
#include <sys/resource.h>
#endif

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

int TransfersWithinDescriptors(int wanted, int room, int perTransfer)
{
    // Kept for standard streams, the loop's own descriptors, the lookups and
    // whatever the libraries open.
    constexpr int reserve = 64;
    if (perTransfer <= 0)
        return std::max(1, wanted);
    return std::max(1, std::min(wanted, (room - reserve) / perTransfer));
}

int RaiseDescriptorLimit()
{
#ifdef _WIN32
    // Sockets are no C runtime descriptors and have no such limit; the C
    // runtime (msvcrt) has 2048 descriptors, fixed.
    return 2048;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1000000)
        return 1000000;
    return static_cast<int>(limit.rlim_cur);
#endif
}

std::string InOutputDir(const std::string& dir, const std::string& name)
{
    if (dir.empty() || name == "-" || name.empty())
        return name;
    const bool absolute = name[0] == '/'
#ifdef _WIN32
                          || name[0] == '\\' || (name.size() >= 2 && name[1] == ':')
#endif
        ;
    if (absolute)
        return name;
    const char last = dir.back();
    if (last == '/' || last == '\\')
        return dir + name;
    return dir + "/" + name;
}

std::string UrlForMessage(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return url;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// One URL of the run, from the plan to its end. There may be tens of
// thousands: what a transfer needs while it runs lives apart (TLive), made
// when it starts and gone soon after it ends.
struct TTavelkGet::TTransfer {
    std::string Url;
    std::string FileName;          // -o or -O, output folder included; empty: none
    std::string Held;              // standard output's bytes that wait for their turn
    std::unique_ptr<TLive> Live;
    uint32_t Index = 0;
    bool ToStdout = true;
    bool Refused = false;          // -O found no name: it fails without a request
    bool Running = false;          // a request started and its OnRequestDone is awaited
    bool Finished = false;
    bool Dirty = false;            // listed in FDirty
    int ExitCode = 0;
};

struct TTavelkGet::TLive {
    std::unique_ptr<TOutputFile> File;
    std::unique_ptr<TFdStream> FileOut;
    std::unique_ptr<TStream> Sink;
    std::unique_ptr<TStream> Document;
    std::unique_ptr<TStream> PostData;
    std::unique_ptr<THttpCli> Cli;
    TRequestOutcome Outcome;
    int DoneCount = 0;
    int HeaderLinesPrinted = 0;
};

// What a transfer's component writes: to its file, to standard output when
// its turn has come, or held until then.
class TTavelkGet::TSink : public TStream {
public:
    TSink(TTavelkGet& get, TTransfer& transfer) : Get(get), Transfer(transfer) {}

    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override
    {
        Get.Write(Transfer, buffer, count);
        return count;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return -1; }

private:
    TTavelkGet& Get;
    TTransfer& Transfer;
};

TTavelkGet::TTavelkGet(TGetOptions options, TGetIo io)
    : FOptions(std::move(options)),
      FIo(io),
      FProgress(FOptions.Silent ? nullptr : io.Err, io.ErrIsTerminal, false),
      FLine(FOptions.Silent ? nullptr : io.Err, io.ErrIsTerminal, false)
{
    if (FOptions.Head)
        FOptions.Include = true;
}

TTavelkGet::~TTavelkGet()
{
    // The components go before the streams they were lent.
    for (auto& t : FTransfers)
        if (t && t->Live)
            t->Live->Cli.reset();
}

void TTavelkGet::RunFailure(const std::string& message)
{
    if (FRunVerdict.ExitCode == 0)
        FRunVerdict = {1, message.empty() ? "failed" : message};
}

bool TTavelkGet::ReadInputFiles()
{
    for (const std::string& name : FOptions.InputFiles) {
        std::string text;
        try {
            std::unique_ptr<TStream> owned;
            TFdStream in(FIo.InFd);
            TStream* from = &in;
            if (name != "-") {
                owned = std::make_unique<TFileStream>(name, TFileMode::OpenRead);
                from = owned.get();
            }
            char block[65536];
            for (int64_t n; (n = from->Read(block, sizeof block)) > 0;)
                text.append(block, static_cast<size_t>(n));
        } catch (const EStreamError& e) {
            RunFailure(e.SystemReason.empty() ? e.Message : e.Message + ": " + e.SystemReason);
            return false;
        }
        for (std::string& url : UrlsOfListText(text))
            FOptions.Urls.push_back(std::move(url));
    }
    return true;
}

bool TTavelkGet::PlanTransfers()
{
    if (FOptions.Urls.empty()) {
        RunFailure("no URL given: the input file holds none");
        return false;
    }
    if (FOptions.Outputs.size() > FOptions.Urls.size()) {
        RunFailure(std::to_string(FOptions.Outputs.size()) + " outputs (-o, -O) for " +
                   std::to_string(FOptions.Urls.size()) + (FOptions.Urls.size() == 1 ? " URL" : " URLs"));
        return false;
    }
    FTransfers.reserve(FOptions.Urls.size());
    for (size_t i = 0; i < FOptions.Urls.size(); ++i) {
        auto t = std::make_unique<TTransfer>();
        t->Index = static_cast<uint32_t>(i);
        t->Url = FOptions.Urls[i];
        TOutputTarget output;
        if (i < FOptions.Outputs.size())
            output = FOptions.Outputs[i];
        else
            output.RemoteName = FOptions.RemoteNameAll;
        std::string name = output.File;
        if (output.RemoteName) {
            std::string refusal;
            name = RemoteFileName(t->Url, refusal);
            t->Refused = !refusal.empty();
        }
        t->ToStdout = !t->Refused && (name.empty() || name == "-");
        if (!t->ToStdout && !t->Refused)
            t->FileName = InOutputDir(FOptions.OutputDir, name);
        if (t->ToStdout)
            FStdoutOrder.push_back(i);
        FTransfers.push_back(std::move(t));
    }
    FOptions.Urls.clear();
    FOptions.Urls.shrink_to_fit();
    return true;
}

bool TTavelkGet::Prepare()
{
    // Before anything else, so that a file that cannot be read fails the run
    // before any output file is made.
    for (const std::string& file : FOptions.CaCerts)
        TWSocket::AddTrustedCaFile(file);
    if (!ReadInputFiles() || !PlanTransfers())
        return false;
    if (FOptions.Post) {
        if (FOptions.DataFile == "-") {
            // The request states the length of the data before it, so
            // standard input (usually a pipe, which cannot tell its size) is
            // read to its end first, once for every transfer.
            TFdStream in(FIo.InFd);
            char block[65536];
            for (int64_t n; (n = in.Read(block, sizeof block)) > 0;)
                FPostBytes.append(block, static_cast<size_t>(n));
        } else {
            // A file that cannot be read fails the run before any transfer.
            TFileStream check(FOptions.DataFile, TFileMode::OpenRead);
        }
    }

    bool anyFile = false;
    for (const auto& t : FTransfers)
        anyFile = anyFile || !t->FileName.empty();
    const int room = RaiseDescriptorLimit();
    if (FOptions.Parallel) {
#ifdef _WIN32
        const int perTransfer = anyFile ? 1 : 0;
#else
        const int perTransfer = anyFile ? 2 : 1;
#endif
        const int wanted = static_cast<int>(std::min<size_t>(FOptions.ParallelMax, FTransfers.size()));
        FMaxInFlight = TransfersWithinDescriptors(wanted, room, perTransfer);
        if (FMaxInFlight < wanted && !FOptions.Silent)
            std::fprintf(FIo.Err, "tavelk-get: at most %d transfers at once: the process may open %d files\n",
                         FMaxInFlight, room);
    }
    const bool documentToTerminal = FIo.OutIsTerminal && !FStdoutOrder.empty();
    FProgress.SetDocumentToTerminal(documentToTerminal);
    FLine.SetDocumentToTerminal(documentToTerminal);
    FStdout = std::make_unique<TFdStream>(FIo.OutFd, OutputBufferSize);
    return true;
}

bool TTavelkGet::StdoutTurn(const TTransfer& t) const
{
    return t.ToStdout && FStdoutTurn < FStdoutOrder.size() && FStdoutOrder[FStdoutTurn] == t.Index;
}

void TTavelkGet::Write(TTransfer& t, const void* bytes, int64_t count)
{
    if (count <= 0)
        return;
    if (t.Live && t.Live->FileOut) {
        t.Live->FileOut->Write(bytes, count);
        MarkDirty(t);
    } else if (StdoutTurn(t)) {
        FStdout->Write(bytes, count);
        FStdoutDirty = true;
        MarkDirty(t);
    } else if (t.ToStdout) {
        t.Held.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
    }
}

void TTavelkGet::WriteText(TTransfer& t, const std::string& text)
{
    Write(t, text.data(), static_cast<int64_t>(text.size()));
}

// The socket hands in every block that is waiting before it returns to the
// loop, so a message posted now runs once the data stops coming for the
// moment: a fast download is written in large pieces, a slow one as it comes.
void TTavelkGet::MarkDirty(TTransfer& t)
{
    if (t.Live && t.Live->FileOut && !t.Dirty) {
        t.Dirty = true;
        FDirty.push_back(t.Index);
    }
    if (!FFlushPosted) {
        FFlushPosted = true;
        FNotify->Post(FlushMessage);
    }
}

void TTavelkGet::FlushDirty()
{
    FFlushPosted = false;
    for (const size_t i : FDirty) {
        TTransfer& t = *FTransfers[i];
        t.Dirty = false;
        if (t.Live && t.Live->FileOut)
            t.Live->FileOut->Flush();
    }
    FDirty.clear();
    if (FStdoutDirty) {
        FStdoutDirty = false;
        FStdout->Flush();
    }
}

// The transfer whose turn it was has ended: the next ones in URL order hand
// over what they hold, and the first of them still running writes through.
void TTavelkGet::AdvanceStdout()
{
    while (FStdoutTurn < FStdoutOrder.size()) {
        TTransfer& t = *FTransfers[FStdoutOrder[FStdoutTurn]];
        if (!t.Finished)
            return;
        ++FStdoutTurn;
        if (FStdoutTurn == FStdoutOrder.size())
            return;
        TTransfer& next = *FTransfers[FStdoutOrder[FStdoutTurn]];
        if (!next.Held.empty()) {
            FStdout->Write(next.Held.data(), static_cast<int64_t>(next.Held.size()));
            std::string().swap(next.Held);
            FStdoutDirty = true;
        }
    }
}

void TTavelkGet::SetUpClient(TTransfer& t)
{
    TLive& live = *t.Live;
    live.Cli = std::make_unique<THttpCli>();
    THttpCli& cli = *live.Cli;
    cli.URL = t.Url;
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
    live.Sink = std::make_unique<TSink>(*this, t);
    live.Document = std::make_unique<TDocumentStream>(*live.Sink, cli);
    cli.ResponseStream = live.Document.get();
    cli.PostStream = live.PostData.get();

    std::FILE* err = FIo.Err;
    // With transfers at once, each line says whose it is.
    const std::string tag = FOptions.Parallel && FTransfers.size() > 1 ? "[" + std::to_string(t.Index + 1) + "] " : "";
    if (FOptions.Verbose) {
        cli.OnStateChange = [err, tag](THttpCli* s) { std::fprintf(err, "%s* %s\n", tag.c_str(), StateName(s->State)); };
        cli.OnCommand = [err, tag](THttpCli*, std::string& line) {
            std::fprintf(err, "%s> %s\n", tag.c_str(), line.c_str());
        };
    }
    TTransfer* p = &t;
    TLive* l = &live;
    cli.OnLocationChange = [this, p, err, tag](THttpCli* s) {
        if (FOptions.Verbose)
            std::fprintf(err, "%s* Location: %s\n", tag.c_str(), s->CurrentUrl.c_str());
        // The relocated request asks for the same bytes as the first one.
        SetRange(*p);
    };
    cli.OnHeaderBegin = [l](THttpCli*) {
        l->Outcome.ResponseSeen = true;
        l->Outcome.DeclaredLength = -1;
        l->Outcome.DocumentBytes = 0;
        l->HeaderLinesPrinted = 0;
    };
    cli.OnHeaderData = [this, p, l, err, tag](THttpCli* s) {
        if (s->ResponseHeader.empty())
            return;
        const std::string& line = s->ResponseHeader.back();
        if (FOptions.Verbose)
            std::fprintf(err, "%s< %s\n", tag.c_str(), line.c_str());
        if (FOptions.Include) {
            WriteText(*p, line + "\r\n");
            ++l->HeaderLinesPrinted;
        }
        if (auto length = ContentLengthOf(line))
            l->Outcome.DeclaredLength = *length;
    };
    cli.OnHeaderEnd = [this, p, l](THttpCli*) {
        if (FOptions.Include && l->HeaderLinesPrinted > 0)
            WriteText(*p, "\r\n");
        l->HeaderLinesPrinted = 0;
    };
    cli.OnDocBegin = [this, l](THttpCli*) {
        if (!FOptions.Parallel)
            FProgress.Begin(l->Outcome.DeclaredLength, TProgressBar::NowMs());
    };
    cli.OnDocData = [this, l](THttpCli*, const void*, int len) {
        l->Outcome.DocumentBytes += len;
        FBytes += len;
        if (FOptions.Parallel)
            Progress();
        else
            FProgress.Update(l->Outcome.DocumentBytes, TProgressBar::NowMs());
    };
    cli.OnRequestDone = [this, p](THttpCli*, THttpRequest, uint16_t) { RequestDone(*p); };
}

void TTavelkGet::Progress()
{
    FLine.Update(static_cast<int64_t>(FFinished), static_cast<int64_t>(FTransfers.size()), FInFlight,
                 static_cast<int64_t>(FFailed), FBytes, TProgressBar::NowMs());
}

// The component sends a range once and then forgets it, and a response's
// Content-Range field would become the next request's range; the command line
// asks for the same range in every request it makes, and for none without -r.
void TTavelkGet::SetRange(TTransfer& t)
{
    t.Live->Cli->ContentRangeBegin = FOptions.RangeBegin;
    t.Live->Cli->ContentRangeEnd = FOptions.RangeEnd;
}

bool TTavelkGet::StartOne(TTransfer& t)
{
    TLive& live = *t.Live;
    live.Outcome = TRequestOutcome{};
    live.Outcome.Head = FOptions.Head;
    live.HeaderLinesPrinted = 0;
    const THttpRequest kind = FOptions.Head ? THttpRequest::Head : FOptions.Post ? THttpRequest::Post : THttpRequest::Get;
    try {
        if (live.PostData)
            live.PostData->SetPosition(0);
        SetRange(t);
        live.Cli->StartRequest(kind);
    } catch (const std::exception& e) {
        live.Outcome.LocalFailure = true;
        live.Outcome.LocalMessage = e.what();
        return false;
    }
    t.Running = true;
    return true;
}

void TTavelkGet::StartTransfer(TTransfer& t)
{
    ++FInFlight;
    t.Live = std::make_unique<TLive>();
    TLive& live = *t.Live;
    if (t.Refused) {
        live.Outcome.LocalFailure = true;
        RemoteFileName(t.Url, live.Outcome.LocalMessage);
        Finish(t);
        return;
    }
    try {
        if (!t.ToStdout) {
            ++FFilesInFlight[t.FileName];
            live.File = std::make_unique<TOutputFile>(t.FileName);
            live.FileOut =
                std::make_unique<TFdStream>(live.File->Fd(), FOptions.Parallel ? ParallelFileBufferSize : FileBufferSize);
        }
        if (FOptions.Post) {
            if (FOptions.DataFile == "-")
                live.PostData = std::make_unique<TBytesReader>(FPostBytes);
            else
                live.PostData = std::make_unique<TFileStream>(FOptions.DataFile, TFileMode::OpenRead);
        }
        SetUpClient(t);
    } catch (const std::exception& e) {
        live.Outcome.LocalFailure = true;
        live.Outcome.LocalMessage = e.what();
        Finish(t);
        return;
    }
    if (!StartOne(t))
        Finish(t);
}

void TTavelkGet::StartMore()
{
    // A transfer that fails at its start ends at once and asks for the next
    // one: the loop below goes on with it, rather than a call deeper.
    if (FStarting)
        return;
    FStarting = true;
    while (!FStopStarting && FInFlight < FMaxInFlight && FNextToStart < FTransfers.size()) {
        TTransfer& t = *FTransfers[FNextToStart];
        // Two transfers to one file name take turns, in URL order: the later
        // one starts once the earlier one has ended, and its file wins. A
        // device (/dev/null, NUL) is written directly, by any number at once.
        if (!t.FileName.empty() && FFilesInFlight.count(t.FileName) > 0 &&
            (System::IsPlainFile(t.FileName) || !System::FileExists(t.FileName)))
            break;
        ++FNextToStart;
        StartTransfer(t);
    }
    FStarting = false;
    if (FLoopRunning && FInFlight == 0 && (FNextToStart == FTransfers.size() || FStopStarting))
        Application::Terminate();
}

void TTavelkGet::RequestDone(TTransfer& t)
{
    // A request whose start raised may still report its return to Ready.
    if (!t.Running)
        return;
    t.Running = false;
    TLive& live = *t.Live;
    live.Outcome.StatusCode = live.Cli->StatusCode;
    live.Outcome.ReasonPhrase = live.Cli->ReasonPhrase;
    ++live.DoneCount;
    const bool outputOk = !(live.FileOut ? live.FileOut->Failed() : FStdout->Failed());
    if (JudgeOutcome(live.Outcome).ExitCode == 0 && outputOk && live.DoneCount < FOptions.Repeat) {
        if (!FOptions.Parallel)
            FProgress.Finish(TProgressBar::NowMs());
        FRestart.push_back(t.Index);
        FNotify->Post(RestartMessage);
        return;
    }
    Finish(t);
}

// The end of a transfer: its verdict, its file committed or discarded, its
// failure reported, its component sent away, and the next one started.
void TTavelkGet::Finish(TTransfer& t)
{
    TLive& live = *t.Live;
    t.Running = false;
    t.Finished = true;
    --FInFlight;
    ++FFinished;
    if (!t.FileName.empty())
        if (--FFilesInFlight[t.FileName] == 0)
            FFilesInFlight.erase(t.FileName);
    if (!FOptions.Parallel)
        FProgress.Finish(TProgressBar::NowMs());

    TVerdict verdict = JudgeOutcome(live.Outcome);
    if (live.FileOut) {
        live.FileOut->Flush();
        if (verdict.ExitCode == 0 && live.FileOut->Failed())
            verdict = {1, live.FileOut->ErrorText()};
    } else if (StdoutTurn(t)) {
        FStdout->Flush();
        FStdoutDirty = false;
    }
    if (t.ToStdout && FStdout->Failed()) {
        if (verdict.ExitCode == 0)
            verdict = {1, FStdout->ErrorText()};
        // Nobody reads what comes next.
        FStopStarting = true;
    }
    // A 304 answer to -z says the copy the user has is current: it stays as
    // it is, rather than being replaced by the empty document of the answer.
    const bool notModified = live.Outcome.StatusCode == 304 && !FOptions.Include;
    if (live.File) {
        if (verdict.ExitCode == 0 && !notModified) {
            try {
                live.File->Commit();
            } catch (const std::exception& e) {
                verdict = {1, e.what()};
            }
        } else {
            live.File->Discard();
        }
    }
    t.ExitCode = verdict.ExitCode;
    if (verdict.ExitCode != 0)
        ++FFailed;
    Report(t, verdict);
    if (t.ToStdout)
        AdvanceStdout();
    if (FOptions.Parallel)
        Progress();
    // The next transfer starts once this one's component is gone, so that
    // the new component takes the memory the old one leaves (made first, it
    // would take fresh memory every time, and the process would grow to
    // twice the components in flight and more).
    if (!Retire(t))
        StartMore();
}

void TTavelkGet::Report(const TTransfer& t, const TVerdict& verdict)
{
    if (verdict.ExitCode == 0 || (FOptions.Silent && !FOptions.ShowError))
        return;
    if (FLine.Shown())
        std::fputc('\n', FIo.Err);
    // With one URL the message needs no name; with several it says whose.
    if (FTransfers.size() > 1)
        std::fprintf(FIo.Err, "tavelk-get: %s: %s\n", UrlForMessage(t.Url).c_str(), verdict.Message.c_str());
    else
        std::fprintf(FIo.Err, "tavelk-get: %s\n", verdict.Message.c_str());
}

// The component of an ended transfer may still be inside the handler that
// told us (its OnRequestDone): it goes once the loop has left it, with the
// streams it was lent. True when it waits for that.
bool TTavelkGet::Retire(TTransfer& t)
{
    t.Live->File.reset();
    t.Live->FileOut.reset();
    if (t.Dirty) {
        t.Dirty = false;
        FDirty.erase(std::find(FDirty.begin(), FDirty.end(), t.Index));
    }
    if (!t.Live->Cli) {
        t.Live.reset();
        return false;
    }
    FRetired.push_back(t.Index);
    if (!FReapPosted) {
        FReapPosted = true;
        FNotify->Post(ReapMessage);
    }
    return true;
}

void TTavelkGet::Reap()
{
    FReapPosted = false;
    for (const size_t i : FRetired) {
        TTransfer& t = *FTransfers[i];
        // The component before the streams it was lent.
        t.Live->Cli.reset();
        t.Live.reset();
    }
    FRetired.clear();
    StartMore();
}

// An exception that escaped a handler on the loop. With one transfer in
// flight it is that transfer's failure, which ends it; with several, nothing
// tells whose it is: it is reported and fails the run, and each transfer
// still ends by its own means (its close, or its time-out).
void TTavelkGet::OnException(std::exception_ptr e)
{
    const std::string message = Application::ExceptionMessage(e);
    std::vector<TTransfer*> running;
    for (const auto& t : FTransfers)
        if (t->Running)
            running.push_back(t.get());
    if (running.size() == 1) {
        TTransfer& t = *running.front();
        t.Live->Outcome.LocalFailure = true;
        t.Live->Outcome.LocalMessage = message;
        Finish(t);
        return;
    }
    RunFailure(message);
    if (!FOptions.Silent || FOptions.ShowError)
        std::fprintf(FIo.Err, "tavelk-get: %s\n", message.c_str());
}

int TTavelkGet::Run()
{
    Application::SetExceptionHandler([this](std::exception_ptr e) { OnException(e); });
    FNotify = std::make_unique<TNotifyWindow>([this](unsigned message) {
        switch (message) {
        case FlushMessage:
            FlushDirty();
            break;
        case ReapMessage:
            Reap();
            break;
        case RestartMessage: {
            std::vector<size_t> restart;
            restart.swap(FRestart);
            for (const size_t i : restart) {
                TTransfer& t = *FTransfers[i];
                if (!StartOne(t))
                    Finish(t);
            }
            break;
        }
        default:
            break;
        }
    });

    bool prepared = false;
    try {
        prepared = Prepare();
    } catch (const std::exception& e) {
        RunFailure(e.what());
    }
    if (prepared) {
        if (FOptions.Parallel)
            FLine.Begin(TProgressBar::NowMs());
        StartMore();
        if (FInFlight > 0) {
            FLoopRunning = true;
            Application::Run();
            FLoopRunning = false;
        }
        if (FOptions.Parallel)
            FLine.Finish(TProgressBar::NowMs());
    }
    // Transfers that a failure of the run left in flight end here, and no
    // file of theirs is left behind.
    for (auto& t : FTransfers) {
        if (!t->Live)
            continue;
        t->Live->Cli.reset();
        if (t->Live->File)
            t->Live->File->Discard();
        t->Live.reset();
    }
    if (FStdout)
        FStdout->Flush();
    Application::SetExceptionHandler(nullptr);

    if (FRunVerdict.ExitCode != 0 && !FRunVerdict.Message.empty() && !prepared &&
        (!FOptions.Silent || FOptions.ShowError))
        std::fprintf(FIo.Err, "tavelk-get: %s\n", FRunVerdict.Message.c_str());
    // The status of the first failure in URL order, whenever it happened.
    for (const auto& t : FTransfers)
        if (t->Finished && t->ExitCode != 0)
            return t->ExitCode;
    return FRunVerdict.ExitCode;
}
