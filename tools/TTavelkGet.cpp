// tavelk-get's run: the planned transfers started one after another or (-Z)
// up to --parallel-max at once, their output written and flushed in batches,
// their ends judged, and their components sent away once the loop has left
// them.
#include "TTavelkGet.h"

#include "Application.h"
#include "Exception.h"
#include "NotifyWindow.h"
#include "Files.h"

#include <algorithm>

int TransfersWithinDescriptors(int wanted, int room, int perTransfer)
{
    // Kept for standard streams, the loop's own descriptors, the lookups and
    // whatever the libraries open.
    constexpr int reserve = 64;
    if (perTransfer <= 0)
        return std::max(1, wanted);
    return std::max(1, std::min(wanted, (room - reserve) / perTransfer));
}

// One URL of the run, from the plan to its end. There may be tens of
// thousands: what a transfer needs while it runs lives apart (TLive), made
// when it starts and gone soon after it ends.
struct TTavelkGet::TTransfer : TPlannedTransfer {
    std::unique_ptr<TLive> Live;
    uint32_t Index = 0;
    bool Running = false;          // a request started and its OnRequestDone is awaited
    bool Finished = false;
    bool Dirty = false;            // listed in FDirty
    int ExitCode = 0;
};

struct TTavelkGet::TLive {
    std::unique_ptr<TOutputFile> File;
    std::unique_ptr<TFdStream> FileOut;
    std::unique_ptr<TStream> Sink;
    TClient Client;                // after the streams it is lent: it goes first
    TRequestOutcome Outcome;
    int DoneCount = 0;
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
      FSetUp(FOptions, io.Err),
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
            t->Live->Client.Cli.reset();
}

void TTavelkGet::RunFailure(const std::string& message)
{
    FRunVerdict.Fail(message.empty() ? "failed" : message);
}

bool TTavelkGet::Prepare()
{
    // Before anything else, so that a file that cannot be read fails the run
    // before any output file is made.
    for (const std::string& file : FOptions.CaCerts)
        TWSocket::AddTrustedCaFile(file);
    TTransferPlan plan;
    if (!plan.Make(FOptions, FIo.InFd)) {
        RunFailure(plan.Failure);
        return false;
    }
    FStdout = std::make_unique<TFdStream>(FIo.OutFd, OutputBufferSize);
    FStdoutOrder = std::make_unique<TStdoutOrder>(*FStdout);
    FTransfers.reserve(plan.Transfers.size());
    bool anyFile = false;
    for (TPlannedTransfer& planned : plan.Transfers) {
        auto t = std::make_unique<TTransfer>();
        static_cast<TPlannedTransfer&>(*t) = std::move(planned);
        t->Index = static_cast<uint32_t>(FTransfers.size());
        if (t->ToStdout)
            FStdoutOrder->Add(t->Index);
        anyFile = anyFile || !t->FileName.empty();
        FTransfers.push_back(std::move(t));
    }
    std::vector<TPlannedTransfer>().swap(plan.Transfers);
    FSetUp.SetTagLines(FOptions.Parallel && FTransfers.size() > 1);
    FSetUp.PreparePost(FIo.InFd);

    const int room = RaiseDescriptorLimit();
    // Its socket, where a socket is a descriptor, and its output file.
    const int perTransfer = DescriptorsPerSocket() + (anyFile ? 1 : 0);
    if (FOptions.Parallel) {
        const int wanted = static_cast<int>(std::min<size_t>(FOptions.ParallelMax, FTransfers.size()));
        FMaxInFlight = TransfersWithinDescriptors(wanted, room, perTransfer);
        if (FMaxInFlight < wanted && !FOptions.Silent)
            std::fprintf(FIo.Err, "tavelk-get: at most %d transfers at once: the process may open %d files\n",
                         FMaxInFlight, room);
    }
    if (FOptions.KeepAlive) {
        // One pool for the run: a transfer goes over the connection an
        // earlier one left. With -Z it also bounds the connections, the kept
        // idle ones included, by --parallel-max (and the descriptors); one
        // after another, a list of many servers would otherwise keep a
        // connection to each of them open for two minutes.
        THttpConnectionPool::TLimits limits;
        limits.MaxConnections = FOptions.Parallel ? TransfersWithinDescriptors(FOptions.ParallelMax, room, perTransfer)
                                                  : KeptOneAfterAnother;
        FPool = std::make_shared<THttpConnectionPool>(limits);
        FSetUp.SetConnectionPool(FPool);
    }
    const bool documentToTerminal = FIo.OutIsTerminal && !FStdoutOrder->Empty();
    FProgress.SetDocumentToTerminal(documentToTerminal);
    FLine.SetDocumentToTerminal(documentToTerminal);
    return true;
}

void TTavelkGet::Write(TTransfer& t, const void* bytes, int64_t count)
{
    if (count <= 0)
        return;
    if (t.Live && t.Live->FileOut) {
        t.Live->FileOut->Write(bytes, count);
        MarkDirty(t);
    } else if (t.ToStdout && FStdoutOrder->Write(t.Index, bytes, count)) {
        FStdoutDirty = true;
        MarkDirty(t);
    }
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

void TTavelkGet::Progress()
{
    FLine.Update(static_cast<int64_t>(FFinished), static_cast<int64_t>(FTransfers.size()), FInFlight,
                 static_cast<int64_t>(FFailed), FBytes, TProgressBar::NowMs());
}

bool TTavelkGet::StartOne(TTransfer& t)
{
    TLive& live = *t.Live;
    live.Outcome = TRequestOutcome{};
    live.Outcome.Head = FOptions.Head;
    try {
        FSetUp.Start(live.Client);
    } catch (const std::exception& e) {
        live.Outcome.LocalFailure = true;
        live.Outcome.LocalMessage = FailureText(e);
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
        live.Sink = std::make_unique<TSink>(*this, t);
        TTransfer* p = &t;
        TLive* l = &live;
        TClientHooks hooks;
        hooks.Output = [this, p](const std::string& text) {
            Write(*p, text.data(), static_cast<int64_t>(text.size()));
        };
        hooks.DocBegin = [this, l] {
            if (!FOptions.Parallel)
                FProgress.Begin(l->Outcome.DeclaredLength, TProgressBar::NowMs());
        };
        hooks.DocData = [this, l](int len) {
            FBytes += len;
            if (FOptions.Parallel)
                Progress();
            else
                FProgress.Update(l->Outcome.DocumentBytes, TProgressBar::NowMs());
        };
        hooks.Done = [this, p] { RequestDone(*p); };
        FSetUp.SetUp(live.Client, t.Url, t.Index, *live.Sink, live.Outcome, std::move(hooks));
    } catch (const std::exception& e) {
        live.Outcome.LocalFailure = true;
        live.Outcome.LocalMessage = FailureText(e);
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
    live.Outcome.StatusCode = live.Client.Cli->StatusCode;
    live.Outcome.ReasonPhrase = live.Client.Cli->ReasonPhrase;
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
        if (live.FileOut->Failed())
            verdict.Fail(live.FileOut->ErrorText());
    } else if (FStdoutOrder->IsTurn(t.Index)) {
        FStdout->Flush();
        FStdoutDirty = false;
    }
    if (t.ToStdout && FStdout->Failed()) {
        verdict.Fail(FStdout->ErrorText());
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
                verdict.Fail(FailureText(e));
            }
        } else {
            live.File->Discard();
        }
    }
    t.ExitCode = verdict.ExitCode;
    if (verdict.ExitCode != 0)
        ++FFailed;
    Report(t, verdict);
    if (t.ToStdout && FStdoutOrder->Finish(t.Index))
        FStdoutDirty = true;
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
    std::fputs(verdict.Line(t.Url, FTransfers.size() > 1).c_str(), FIo.Err);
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
    if (!t.Live->Client.Cli) {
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
        t.Live->Client.Cli.reset();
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
        RunFailure(FailureText(e));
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
        t->Live->Client.Cli.reset();
        if (t->Live->File)
            t->Live->File->Discard();
        t->Live.reset();
    }
    // The kept connections end with the run.
    if (FPool)
        FPool->CloseIdle();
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
