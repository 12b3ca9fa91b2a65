// The progress bar on standard error while a document downloads. It is for a
// person watching a terminal: never shown in pipes or files, never over a
// document that goes to the same terminal, and only once a transfer has lasted
// long enough that waiting is noticeable.
#pragma once

#include "Terminal.h"

#include <cstdint>
#include <cstdio>
#include <string>

// A transfer shorter than this shows no bar at all.
constexpr int64_t ProgressDelayMs = 1000;
// The bar is redrawn at most this often.
constexpr int64_t ProgressRedrawMs = 200;

// Whether a bar may be shown at this moment of a transfer.
bool ProgressWanted(bool stderrIsTerminal, bool documentToTerminal, int64_t elapsedMs);

// "512 B", "12.3 KiB", "1.0 GiB".
std::string FormatBytes(int64_t n);

// One line of the bar, exactly width characters (at least 20), for a
// transfer of total bytes (-1: not known) of which received have arrived.
std::string FormatProgress(int64_t received, int64_t total, int64_t elapsedMs, int width);

class TProgressBar {
public:
    // out: where the bar goes (standard error); a null out disables it.
    TProgressBar(std::FILE* out, bool stderrIsTerminal, bool documentToTerminal);

    // A document begins at nowMs; total may be -1.
    void Begin(int64_t total, int64_t nowMs);
    void Update(int64_t received, int64_t nowMs);
    // Draws the final state and ends the line, if the bar was ever shown.
    void Finish(int64_t nowMs);
    bool Shown() const { return FShown; }
    void SetDocumentToTerminal(bool value) { FDocumentToTerminal = value; }

    // Milliseconds of a steady clock, for the callers.
    static int64_t NowMs();

private:
    void Draw(int64_t nowMs);

    std::FILE* FOut;
    bool FStderrIsTerminal;
    bool FDocumentToTerminal;
    bool FActive = false;
    bool FShown = false;
    int64_t FTotal = -1;
    int64_t FReceived = 0;
    int64_t FStartMs = 0;
    int64_t FLastDrawMs = 0;
};

// The one line of -Z for transfers run at once, exactly width characters (at
// least 20): "12 of 100 done, 50 in flight, 3.4 MiB", and ", 2 failed" when
// any did.
std::string FormatTransfersLine(int64_t done, int64_t total, int64_t inFlight, int64_t failed, int64_t bytes, int width);

// That line on standard error, under the same rules as the bar: a terminal of
// its own, shown once the run has lasted ProgressDelayMs, redrawn at most
// every ProgressRedrawMs.
class TTransfersLine {
public:
    TTransfersLine(std::FILE* out, bool stderrIsTerminal, bool documentToTerminal);

    void Begin(int64_t nowMs);
    void Update(int64_t done, int64_t total, int64_t inFlight, int64_t failed, int64_t bytes, int64_t nowMs);
    // Draws the final counts and ends the line, if it was ever shown.
    void Finish(int64_t nowMs);
    bool Shown() const { return FShown; }
    void SetDocumentToTerminal(bool value) { FDocumentToTerminal = value; }

private:
    void Draw(int64_t nowMs);

    std::FILE* FOut;
    bool FStderrIsTerminal;
    bool FDocumentToTerminal;
    bool FActive = false;
    bool FShown = false;
    int64_t FStartMs = 0;
    int64_t FLastDrawMs = 0;
    int64_t FDone = 0, FTotal = 0, FInFlight = 0, FFailed = 0, FBytes = 0;
};
