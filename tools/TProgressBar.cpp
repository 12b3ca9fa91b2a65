// Progress bar: the show/no-show decision and the text of one line.
#include "TProgressBar.h"

#include <algorithm>
#include <chrono>

// Both Update methods ask this before they draw; the Finish methods rely on FShown instead, so a
// line that never appeared gets no final state either. An elapsed time of exactly ProgressDelayMs
// already counts.
bool ProgressWanted(bool stderrIsTerminal, bool documentToTerminal, int64_t elapsedMs)
{
    return stderrIsTerminal && !documentToTerminal && elapsedMs >= ProgressDelayMs;
}

std::string FormatBytes(int64_t n)
{
    if (n < 1024)
        return std::to_string(n) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(n) / 1024;
    int unit = 0;
    // The bound on unit keeps the index inside units, so sizes past 1024 TiB stay in TiB. 5242880
    // bytes become 5120 KiB, then "5.0 MiB".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string FormatProgress(int64_t received, int64_t total, int64_t elapsedMs, int width)
{
    width = std::max(width, 20);
    // The average since the start, not the current speed; the test avoids dividing by zero in the
    // first millisecond.
    const int64_t rate = elapsedMs > 0 ? received * 1000 / elapsedMs : 0;
    std::string tail;
    std::string line;
    if (total > 0) {
        // Without this cap, more bytes than announced would make room - filled negative below,
        // which std::string would take as a huge count. The tail still shows the real number
        // received.
        const int64_t shown = std::min(received, total);
        const int percent = static_cast<int>(shown * 100 / total);
        tail = " " + FormatBytes(received) + " of " + FormatBytes(total) + "  " + FormatBytes(rate) + "/s";
        char head[8];
        std::snprintf(head, sizeof head, "%3d%% [", percent);
        // What is left for the bar after the head, the closing bracket and the tail. At width 79,
        // 1 MiB of 2 MiB after 2 seconds has a head of 6 and a tail of 32, so room is 40 and
        // filled 20.
        const int room = width - static_cast<int>(std::string(head).size()) - 1 - static_cast<int>(tail.size());
        if (room >= 10) {
            const int filled = static_cast<int>(shown * room / total);
            line = std::string(head) + std::string(filled, '#') + std::string(room - filled, ' ') + "]" + tail;
        } else {
            // Too narrow for a bar: the first four characters keep the percentage, such as " 50%",
            // and drop the bracket.
            line = std::string(head).substr(0, 4) + tail;
        }
    } else {
        line = FormatBytes(received) + "  " + FormatBytes(rate) + "/s";
    }
    if (static_cast<int>(line.size()) > width)
        line.resize(width);
    // The padding overwrites what a longer earlier line left on the terminal, since a redraw only
    // returns to the first column.
    line.append(width - line.size(), ' ');
    return line;
}

TProgressBar::TProgressBar(std::FILE* out, bool stderrIsTerminal, bool documentToTerminal)
    : FOut(out), FStderrIsTerminal(stderrIsTerminal), FDocumentToTerminal(documentToTerminal)
{
}

int64_t TProgressBar::NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TProgressBar::Begin(int64_t total, int64_t nowMs)
{
    FActive = FOut != nullptr;
    FShown = false;
    FTotal = total;
    FReceived = 0;
    FStartMs = nowMs;
    FLastDrawMs = nowMs;
}

void TProgressBar::Update(int64_t received, int64_t nowMs)
{
    if (!FActive)
        return;
    // Kept before the checks below, so that Finish draws the latest count even when this update is
    // not drawn.
    FReceived = received;
    if (!ProgressWanted(FStderrIsTerminal, FDocumentToTerminal, nowMs - FStartMs))
        return;
    // The first draw does not wait for the interval: after one at 1000 ms, an update at 1150 is
    // skipped and one at 1200 drawn.
    if (FShown && nowMs - FLastDrawMs < ProgressRedrawMs)
        return;
    Draw(nowMs);
}

void TProgressBar::Finish(int64_t nowMs)
{
    if (FActive && FShown) {
        Draw(nowMs);
        std::fputc('\n', FOut);
        std::fflush(FOut);
    }
    // A second Finish then writes nothing, while Shown() keeps its answer until the next Begin.
    FActive = false;
}

// FOut must not be null here; both callers check FActive first, which Begin sets only for a real
// stream.
void TProgressBar::Draw(int64_t nowMs)
{
    // One column short of the width, so the cursor never wraps to a new line.
    const int width = TerminalWidth(::fileno(FOut)) - 1;
    std::fputc('\r', FOut);
    std::fputs(FormatProgress(FReceived, FTotal, nowMs - FStartMs, width).c_str(), FOut);
    // The line has no newline yet, so a buffered stream could otherwise hold it back.
    std::fflush(FOut);
    FShown = true;
    FLastDrawMs = nowMs;
}

std::string FormatTransfersLine(int64_t done, int64_t total, int64_t inFlight, int64_t failed, int64_t bytes, int width)
{
    width = std::max(width, 20);
    std::string line = std::to_string(done) + " of " + std::to_string(total) + " done, " + std::to_string(inFlight) +
                       " in flight, " + FormatBytes(bytes);
    if (failed > 0)
        line += ", " + std::to_string(failed) + " failed";
    if (static_cast<int>(line.size()) > width)
        line.resize(width);
    line.append(width - line.size(), ' ');
    return line;
}

TTransfersLine::TTransfersLine(std::FILE* out, bool stderrIsTerminal, bool documentToTerminal)
    : FOut(out), FStderrIsTerminal(stderrIsTerminal), FDocumentToTerminal(documentToTerminal)
{
}

void TTransfersLine::Begin(int64_t nowMs)
{
    FActive = FOut != nullptr;
    FShown = false;
    FStartMs = nowMs;
    FLastDrawMs = nowMs;
}

void TTransfersLine::Update(int64_t done, int64_t total, int64_t inFlight, int64_t failed, int64_t bytes, int64_t nowMs)
{
    if (!FActive)
        return;
    // All counts are stored even when nothing is drawn, because Finish takes none and draws these.
    FDone = done;
    FTotal = total;
    FInFlight = inFlight;
    FFailed = failed;
    FBytes = bytes;
    if (!ProgressWanted(FStderrIsTerminal, FDocumentToTerminal, nowMs - FStartMs))
        return;
    if (FShown && nowMs - FLastDrawMs < ProgressRedrawMs)
        return;
    Draw(nowMs);
}

void TTransfersLine::Finish(int64_t nowMs)
{
    // The last draw skips the redraw interval, so the final counts are the ones left on the
    // terminal.
    if (FActive && FShown) {
        Draw(nowMs);
        std::fputc('\n', FOut);
        std::fflush(FOut);
    }
    FActive = false;
}

void TTransfersLine::Draw(int64_t nowMs)
{
    const int width = TerminalWidth(::fileno(FOut)) - 1;
    std::fputc('\r', FOut);
    std::fputs(FormatTransfersLine(FDone, FTotal, FInFlight, FFailed, FBytes, width).c_str(), FOut);
    std::fflush(FOut);
    FShown = true;
    FLastDrawMs = nowMs;
}
