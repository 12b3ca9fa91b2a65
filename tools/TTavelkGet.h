// One run of tavelk-get: plans the transfers (a URL, where its document
// goes), drives one THttpCli per transfer in flight on the event loop (one at
// a time, or with -Z up to --parallel-max at once), writes the documents
// where they go (standard output in the order of the URLs), prints what the
// options ask for, and decides the exit status.
#pragma once

#include "GetOptions.h"
#include "TFdStream.h"
#include "THttpCli.h"
#include "TOutputFile.h"
#include "TProgressBar.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// What one request came to, as far as its exit status goes.
struct TRequestOutcome {
    bool LocalFailure = false;   // it could not even start, or the output failed
    std::string LocalMessage;
    int StatusCode = 0;          // of the last response; 404 for the client's own failures
    std::string ReasonPhrase;    // its text, or the client's failure text
    bool ResponseSeen = false;   // at least one response line arrived
    bool Head = false;
    int64_t DeclaredLength = -1; // content-length of the last response; -1: none
    int64_t DocumentBytes = 0;   // document bytes of the last response
};

struct TVerdict {
    int ExitCode = 0;            // 0 success, 1 failure
    std::string Message;         // what follows "tavelk-get: " on standard error
};

// 1 for a local failure, a status of 400 or more, a connection that closed
// without any answer, or a document shorter than its declared length (the
// connection broke: the end of an HTTP/1.0 document is only the close, so its
// length is the one way to tell); 0 otherwise.
TVerdict JudgeOutcome(const TRequestOutcome& outcome);

// The value of a content-length header line, when the line is one and its
// value is a plain number.
std::optional<int64_t> ContentLengthOf(const std::string& line);

const char* StateName(HttpState state);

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

// Raises the process's limit of open descriptors to its hard limit and
// returns what it is now (Linux). Windows has no such limit for sockets; its
// C runtime has a fixed number of descriptors, which the output files use, and
// that number is returned.
int RaiseDescriptorLimit();

// "FILE" put in DIR: a relative name goes under DIR, an absolute one and "-"
// (standard output) stay as they are.
std::string InOutputDir(const std::string& dir, const std::string& name);

// The URL as a failure message shows it: a password in it replaced by "***".
std::string UrlForMessage(const std::string& url);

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

    bool Prepare();
    bool ReadInputFiles();
    bool PlanTransfers();
    void StartMore();
    void StartTransfer(TTransfer& t);
    void SetUpClient(TTransfer& t);
    void SetRange(TTransfer& t);
    bool StartOne(TTransfer& t);
    void RequestDone(TTransfer& t);
    void Finish(TTransfer& t);
    bool Retire(TTransfer& t);
    void Reap();
    void Write(TTransfer& t, const void* bytes, int64_t count);
    void WriteText(TTransfer& t, const std::string& text);
    bool StdoutTurn(const TTransfer& t) const;
    void AdvanceStdout();
    void MarkDirty(TTransfer& t);
    void FlushDirty();
    void OnException(std::exception_ptr e);
    void Report(const TTransfer& t, const TVerdict& verdict);
    void Progress();
    void RunFailure(const std::string& message);
    bool AllDone() const { return FFinished == FTransfers.size(); }

    TGetOptions FOptions;
    TGetIo FIo;
    std::vector<std::unique_ptr<TTransfer>> FTransfers; // in URL order
    std::unique_ptr<TFdStream> FStdout;
    std::string FPostBytes;          // -d -: standard input, read once for every transfer
    std::unique_ptr<TNotifyWindow> FNotify;
    TProgressBar FProgress;          // one transfer at a time
    TTransfersLine FLine;            // -Z: all of them in one line

    std::vector<size_t> FStdoutOrder; // the transfers to standard output, in URL order
    size_t FStdoutTurn = 0;           // the one of them that writes through now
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
