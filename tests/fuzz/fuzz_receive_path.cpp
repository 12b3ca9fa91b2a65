// Arbitrary bytes, arriving in arbitrary pieces, through THttpReceiver, and
// each header line through what the component makes of it (status line,
// fields, a location resolved into the next route, a content range). No
// component, no event loop, no network.
//
// Every event is checked against the bytes that went in: a line is the next
// bytes of the input with exactly its LF or CR LF taken off, never holds a
// LF or a zero byte, and a body block is the next bytes as they are; nothing
// is lost (what was not handed on is still held), and a body that started
// ends exactly once at the close. The same input fed in one piece must give
// the same lines and the same body bytes, wherever the pieces were cut.
//
// Input: one byte of switches, then pieces, each a length byte followed by its
// bytes. Length byte b gives b + 1 bytes below 250, and (b - 249) * 2048 bytes
// from 250 on, so that a piece can also fill the receive room. Switches:
//   1  start with lines (a proxy's answer) and await a header after the first
//      empty line, as a tunnel does
//   2  drop what follows a header instead of reading its body, and await the
//      next header, as a relocation does (the pieces then matter, so the
//      one-piece comparison is left out)
//   4  read the header lines' meaning through a proxy's route
#include "AsciiText.h"
#include "Exception.h"
#include "HttpReceiver.h"
#include "HttpResponseText.h"
#include "HttpRoute.h"
#include "HttpTarget.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using TEvent = THttpReceiver::TEvent;

void Check(bool Holds)
{
    if (!Holds)
        __builtin_trap();
}

// What the component makes of a header line, through the pure readers.
void ReadLine(const std::string& Line, bool ViaProxy)
{
    try {
        if (IsStatusLine(Line)) {
            const THttpStatus status = ReadStatusLine(Line);
            Check(status.Code >= -99 && status.Code <= 999);
            return;
        }
    } catch (const Exception&) {
        return; // a status that is no number costs its line
    }
    const std::optional<THttpField> field = ReadField(Line);
    if (!field)
        return;
    if (field->Name == "location") {
        const std::string l = TrimBlanks(field->Value);
        if (l.empty() || HoldsControlByte(l))
            return;
        if (const std::string scheme = LocationScheme(l); !scheme.empty() && !IsWebScheme(scheme))
            return;
        const THttpRoute here = RouteTo({"http", "host", "8080", "/dir/setup.exe?q=1"}, ViaProxy ? "proxy:3128" : "",
                                        "80");
        const THttpRoute next = RouteTo(ResolveLocation(LocationBase(here), l), ViaProxy ? "proxy:3128" : "", "80");
        Check(!HoldsControlByte(next.RequestPath) || HoldsControlByte(l));
        (void)DocumentNameOf(next.Origin.Path);
    } else if (field->Name == "content-range") {
        if (const std::optional<TContentRange> range = ReadContentRange(field->Value))
            Check(!HoldsControlByte(range->Begin) && !HoldsControlByte(range->End));
    } else if (field->Name == "content-length") {
        try {
            (void)StrToInt(field->Value);
        } catch (const Exception&) {
        }
    }
}

// One run over the pieces; returns its trace: the lines and their kinds,
// with the body bytes joined.
class TRun {
public:
    explicit TRun(uint8_t Switches) : FSwitches(Switches)
    {
        if (!(Switches & 1))
            FReceiver.ExpectHeader();
    }

    void Arrive(const std::string& Piece)
    {
        size_t at = 0;
        while (at < Piece.size() && !FStuck) {
            const size_t taken = FReceiver.Feed(Piece.data() + at, Piece.size() - at);
            FInput.append(Piece, at, taken);
            at += taken;
            Drain();
            // A line that fills the whole room can never be cut: the
            // component fails it as too long, and nothing more is read.
            if (taken == 0) {
                Check(FReceiver.Free() == 0 && FReceiver.Mode() != THttpReceiver::TMode::Body);
                FStuck = true;
            }
        }
    }

    std::string Finish()
    {
        FReceiver.Close();
        Drain();
        Check(FBodyEnds == (FReceiver.Mode() == THttpReceiver::TMode::Body ? 1 : 0));
        return FTrace;
    }

private:
    // The bytes at the cursor are Text and then a line end; a CR goes with
    // it only when it stands right before the LF.
    void TakeLine(const std::string& Text)
    {
        Check(Text.find('\n') == std::string::npos && Text.find('\0') == std::string::npos);
        Check(FInput.compare(FCursor, Text.size(), Text) == 0);
        size_t at = FCursor + Text.size();
        Check(at < FInput.size());
        if (FInput[at] == '\r') {
            Check(at + 1 < FInput.size() && FInput[at + 1] == '\n');
            at += 2;
        } else {
            Check(FInput[at] == '\n');
            Check(Text.empty() || Text.back() != '\r');
            ++at;
        }
        FCursor = at;
    }

    void Drain()
    {
        std::string text;
        for (TEvent e = FReceiver.Next(text); e != TEvent::None; e = FReceiver.Next(text)) {
            Check(FBodyEnds == 0);
            switch (e) {
            case TEvent::Line:
                TakeLine(text);
                FTrace += "L" + text + "\n";
                if (text.empty()) // the tunnel is open: a response follows
                    FReceiver.ExpectHeader();
                break;
            case TEvent::HeaderLine:
                Check(THttpReceiver::HeaderLineKind(text) == TEvent::HeaderLine);
                TakeLine(text);
                FTrace += "H" + text + "\n";
                ReadLine(text, FSwitches & 4);
                break;
            case TEvent::HeaderEnd:
                Check(text.empty());
                TakeLine(text);
                FTrace += "E\n";
                if (FSwitches & 2) {
                    FReceiver.Discard();
                    FCursor = FInput.size();
                    FReceiver.ExpectHeader();
                } else {
                    FReceiver.StartBody(THttpReceiver::TBodyEnd::AtClose);
                }
                break;
            case TEvent::Headerless:
                // The line stays held: with its line end it is the body's first block.
                Check(THttpReceiver::HeaderLineKind(text) == TEvent::Headerless);
                Check(FReceiver.Mode() == THttpReceiver::TMode::Body);
                Check(FInput.compare(FCursor, text.size(), text) == 0);
                FTrace += "D" + text + "\n";
                FFirstBlock = text;
                break;
            case TEvent::Body:
                Check(!text.empty() && text.size() <= static_cast<size_t>(THttpReceiver::Room));
                Check(FInput.compare(FCursor, text.size(), text) == 0);
                if (!FFirstBlock.empty()) {
                    // The document's first line, alone and with its line end.
                    Check(text == FFirstBlock + "\n" || text == FFirstBlock + "\r\n");
                    FFirstBlock.clear();
                }
                FCursor += text.size();
                // Where blocks are cut follows the pieces: the trace joins them.
                if (!FLastWasBody)
                    FTrace += "B";
                FTrace += text;
                break;
            case TEvent::BodyEnd:
                ++FBodyEnds;
                FTrace += "Z";
                break;
            case TEvent::None:
                break;
            }
            FLastWasBody = e == TEvent::Body;
            // Nothing lost: what was not handed on is still held.
            Check(FCursor + static_cast<size_t>(FReceiver.Length()) == FInput.size());
        }
    }

    THttpReceiver FReceiver;
    uint8_t FSwitches;
    std::string FInput; // every byte fed so far
    size_t FCursor = 0; // where the next event's bytes begin in FInput
    bool FStuck = false;
    int FBodyEnds = 0;
    std::string FFirstBlock;
    std::string FTrace;
    bool FLastWasBody = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t switches = data[0];
    TRun cut(switches);
    std::string whole;
    for (size_t at = 1; at < size;) {
        const uint8_t b = data[at++];
        const size_t want = b < 250 ? size_t(b) + 1 : size_t(b - 249) * 2048;
        const size_t n = std::min(want, size - at);
        const std::string piece(reinterpret_cast<const char*>(data + at), n);
        cut.Arrive(piece);
        whole += piece;
        at += n;
    }
    const std::string trace = cut.Finish();
    if (!(switches & 2)) {
        TRun one(switches);
        one.Arrive(whole);
        Check(one.Finish() == trace);
    }
    return 0;
}
