// One run of tavelk-get: opens the output and the data to post, drives
// THttpCli on the event loop until the request is done, prints what the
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
    int OutFd = 1;               // standard output, unless -o names a file
    int InFd = 0;                // for -d -
    std::FILE* Err = stderr;
    bool ErrIsTerminal = false;
    bool OutIsTerminal = false;
};

class TTavelkGet {
public:
    TTavelkGet(TGetOptions options, TGetIo io);
    ~TTavelkGet();
    TTavelkGet(const TTavelkGet&) = delete;
    TTavelkGet& operator=(const TTavelkGet&) = delete;

    // Runs the request (or --repeat of them) to the end; returns the exit
    // status and has written the failure message, if any.
    int Run();

private:
    static constexpr unsigned StartNextMessage = 1;
    static constexpr unsigned FlushMessage = 2;
    // What the output gathers before it writes; flushed sooner whenever the
    // loop finds no more data waiting.
    static constexpr int64_t OutputBufferSize = 64 * 1024;

    void OpenOutput();
    void OpenPostData();
    void SetUpClient();
    void SetRange();
    bool StartOne();
    void RequestDone();
    void Fail(const std::string& message);
    void WriteOutput(const std::string& bytes);
    void ScheduleFlush();

    TGetOptions FOptions;
    TGetIo FIo;
    std::unique_ptr<TOutputFile> FFile;
    std::unique_ptr<TFdStream> FOutput;
    std::unique_ptr<TStream> FDocument;   // what the component writes to: FOutput, less error pages
    std::unique_ptr<TStream> FPostData;
    std::unique_ptr<THttpCli> FCli;
    std::unique_ptr<TNotifyWindow> FNotify;
    TProgressBar FProgress;

    TRequestOutcome FOutcome;
    TVerdict FVerdict;
    bool FRunning = false;       // a request started and its OnRequestDone is awaited
    int FDoneCount = 0;
    int FHeaderLinesPrinted = 0;
    bool FFlushPosted = false;
};
