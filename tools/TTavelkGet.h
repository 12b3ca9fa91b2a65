// One run of tavelk-get: a small scheduler over the transfers its plan holds
// (TTransferPlan). It starts them one at a time, or with -Z up to
// --parallel-max at once on the event loop, each with a component set up from
// the options (TClientSetUp); it writes the documents where they go, batching
// the flushes (standard output in URL order: TStdoutOrder), turns each end
// into a verdict (TVerdict) and the run's exit status, and sends each ended
// transfer's component away once the loop has left it.
#pragma once

#include "DescriptorLimit.h"
#include "GetOptions.h"
#include "TClientSetUp.h"
#include "TFdStream.h"
#include "THttpCli.h"
#include "TOutputFile.h"
#include "TProgressBar.h"
#include "TStdoutOrder.h"
#include "TTransferPlan.h"
#include "TVerdict.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct TGetIo {
    int OutFd = 1;               // standard output: the documents that no -o or -O names
    int InFd = 0;                // for -d - and --input-file -
    std::FILE* Err = stderr;
    bool ErrIsTerminal = false;
    bool OutIsTerminal = false;
};

// The most transfers that may be in flight at once when each of them holds
// perTransfer descriptors (its socket, its output file) out of room, a
// reserve kept for everything else; at least 1.
int TransfersWithinDescriptors(int wanted, int room, int perTransfer);

class TTavelkGet {
public:
    TTavelkGet(TGetOptions options, TGetIo io);
    ~TTavelkGet();
    TTavelkGet(const TTavelkGet&) = delete;
    TTavelkGet& operator=(const TTavelkGet&) = delete;

    // Runs every transfer (each --repeat times) to its end; returns the exit
    // status and has written the failure messages, if any.
    int Run();

private:
    struct TTransfer;
    struct TLive;
    class TSink;

    static constexpr unsigned FlushMessage = 1;
    static constexpr unsigned RestartMessage = 2;
    static constexpr unsigned ReapMessage = 3;
    // What standard output gathers before it writes; flushed sooner whenever
    // the loop finds no more data waiting.
    static constexpr int64_t OutputBufferSize = 64 * 1024;
    // The same for each output file: one at a time without -Z, up to the
    // number in flight with it.
    static constexpr int64_t FileBufferSize = 64 * 1024;
    static constexpr int64_t ParallelFileBufferSize = 16 * 1024;
    // The connections open at once, kept ones included, when the transfers
    // run one after another: the last few servers keep theirs.
    static constexpr int KeptOneAfterAnother = 5;

    bool Prepare();
    void StartMore();
    void StartTransfer(TTransfer& t);
    bool StartOne(TTransfer& t);
    void RequestDone(TTransfer& t);
    void Finish(TTransfer& t);
    bool Retire(TTransfer& t);
    void Reap();
    void Write(TTransfer& t, const void* bytes, int64_t count);
    void MarkDirty(TTransfer& t);
    void FlushDirty();
    void OnException(std::exception_ptr e);
    void Report(const TTransfer& t, const TVerdict& verdict);
    void Progress();
    void RunFailure(const std::string& message);

    TGetOptions FOptions;
    TGetIo FIo;
    TClientSetUp FSetUp;
    std::shared_ptr<THttpConnectionPool> FPool; // the connections the transfers share; null with -0
    std::vector<std::unique_ptr<TTransfer>> FTransfers; // in URL order
    std::unique_ptr<TFdStream> FStdout;
    std::unique_ptr<TStdoutOrder> FStdoutOrder;
    std::unique_ptr<TNotifyWindow> FNotify;
    TProgressBar FProgress;          // one transfer at a time
    TTransfersLine FLine;            // -Z: all of them in one line

    std::vector<size_t> FDirty;       // transfers whose output file holds unwritten bytes
    bool FStdoutDirty = false;
    bool FFlushPosted = false;
    std::vector<size_t> FRestart;     // --repeat: transfers to start once more
    std::vector<size_t> FRetired;     // transfers whose component waits to be destroyed
    bool FReapPosted = false;

    size_t FNextToStart = 0;
    size_t FFinished = 0;
    int FInFlight = 0;
    int FMaxInFlight = 1;
    int64_t FBytes = 0;               // document bytes of every transfer, for the progress line
    size_t FFailed = 0;
    bool FStopStarting = false;       // standard output failed: nothing more is worth fetching
    bool FLoopRunning = false;
    bool FStarting = false;           // inside StartMore
    std::unordered_map<std::string, int> FFilesInFlight; // the output files being written, by name
    TVerdict FRunVerdict;             // a failure of the run itself, not of one transfer
};
