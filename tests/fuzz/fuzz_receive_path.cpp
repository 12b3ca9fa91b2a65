// Arbitrary bytes, arriving in arbitrary pieces, through THttpReceiver, and
// each header line through what the component makes of it (status line,
// fields, a location resolved into the next route, a content range). No
// component, no event loop, no network.
//
// Every event is checked against the bytes that went in: a line is the next
// bytes of the input with exactly its LF or CR LF taken off, never holds a
// LF or a zero byte, and a body block is the next bytes as they are (for
// chunks: the bytes right before those still held); nothing is lost (what was
// not handed on is still held), and a body that started ends exactly once,
// or fails exactly once. A body of a length or of chunks is also decoded here
// from the whole input, the plain way, and must come out the same: its
// bytes, its end or the kind of its failure, and what is left behind it. The
// same input fed in one piece must give the same events, wherever the
// pieces were cut.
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
//   8, 16  how the body after the header ends: (switches >> 3) & 3 is 0 by
//      the close, 1 after a length, 2 in chunks, 3 with no body
//   32, 64, 128  the length: (switches >> 5) indexes Lengths below
#include "AsciiText.h"
#include "Exception.h"
#include "HttpReceiver.h"
#include "HttpResponseText.h"
#include "HttpRoute.h"
#include "HttpTarget.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using TEvent = THttpReceiver::TEvent;
using TBodyEnd = THttpReceiver::TBodyEnd;

constexpr int64_t Lengths[8] = {0, 1, 2, 7, 100, THttpReceiver::Room - 1, THttpReceiver::Room + 1, 20000};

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

// How a body of a length or of chunks comes out of the whole of Input when
// the close follows it: its bytes, and either its end (with how many bytes
// of Input it took) or the kind of its failure (the reason up to any ':').
struct TDecoded {
    std::string Body;
    bool Ended = false;
    size_t Taken = 0;
    std::string Failure;
};

TDecoded DecodeLength(const std::string& Input, int64_t Length)
{
    TDecoded d;
    const auto want = static_cast<size_t>(Length);
    d.Body = Input.substr(0, want);
    if (Input.size() >= want) {
        d.Ended = true;
        d.Taken = want;
    } else {
        const size_t missing = want - Input.size();
        d.Failure = "connection closed " + std::to_string(missing) + (missing == 1 ? " byte" : " bytes")
                    + " short of the document's end";
    }
    return d;
}

// A line of Input at At: false with Failure set when it is cut by the close
// or does not fit the room with its LF.
bool ChunkLine(const std::string& Input, size_t& At, std::string& Line, const char* What, TDecoded& D)
{
    const size_t room = static_cast<size_t>(THttpReceiver::Room);
    const size_t lf = Input.find('\n', At);
    if (lf == std::string::npos || lf - At >= room) {
        if (Input.size() - At >= room)
            D.Failure = std::string("a chunk ") + What + " line longer than 8192 bytes";
        else
            D.Failure = std::string(What) == "size" ? "connection closed before the last chunk"
                                                    : "connection closed before the end of the chunk trailer";
        return false;
    }
    Line = Input.substr(At, lf - At);
    if (!Line.empty() && Line.back() == '\r')
        Line.pop_back();
    At = lf + 1;
    return true;
}

TDecoded DecodeChunks(const std::string& Input)
{
    TDecoded d;
    size_t at = 0;
    std::string line;
    for (;;) {
        if (!ChunkLine(Input, at, line, "size", d))
            return d;
        std::string plain = line; // a tab may stand between the size and an extension
        std::erase(plain, '\t');
        if (HoldsControlByte(plain)) {
            d.Failure = "a control byte in a chunk size line";
            return d;
        }
        const size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
        const std::string number = line.substr(0, digits);
        const size_t first = number.find_first_not_of('0');
        if (first != std::string::npos && number.size() - first > 15) {
            d.Failure = "a chunk size of more than 15 hexadecimal digits";
            return d;
        }
        const size_t after = std::min(line.find_first_not_of(" \t", digits), line.size());
        if (digits == 0 && (after == line.size() || line[after] == ';')) {
            d.Failure = "a chunk size line without a size";
            return d;
        }
        if (digits == 0 || (after < line.size() && line[after] != ';')) {
            d.Failure = "a chunk size that is not hexadecimal";
            return d;
        }
        const auto size = static_cast<size_t>(std::stoll(number, nullptr, 16));
        if (size == 0)
            break;
        if (Input.size() - at < size) {
            d.Body += Input.substr(at);
            const size_t missing = size - (Input.size() - at);
            d.Failure = "connection closed " + std::to_string(missing) + (missing == 1 ? " byte" : " bytes")
                        + " short of a chunk's end";
            return d;
        }
        d.Body += Input.substr(at, size);
        at += size;
        const std::string end = Input.substr(at, 2);
        if (end != std::string("\r\n").substr(0, end.size())) {
            d.Failure = "chunk data not followed by CR LF";
            return d;
        }
        if (end.size() < 2) {
            d.Failure = "connection closed before the last chunk";
            return d;
        }
        at += 2;
    }
    do {
        if (!ChunkLine(Input, at, line, "trailer", d))
            return d;
    } while (!line.empty());
    d.Ended = true;
    d.Taken = at;
    return d;
}

// One run over the pieces; returns its trace: the lines and their kinds,
// with the body bytes joined.
class TRun {
public:
    explicit TRun(uint8_t Switches)
        : FSwitches(Switches), FEnd(static_cast<TBodyEnd>((Switches >> 3) & 3)), FLength(Lengths[Switches >> 5])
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
            // component fails it as too long, and nothing more is read. So
            // does a room full of bytes behind a body's end.
            if (taken == 0) {
                Check(FReceiver.Free() == 0
                      && (FReceiver.Mode() != THttpReceiver::TMode::Body || FReceiver.BodyDone()));
                FStuck = true;
            }
        }
    }

    std::string Finish()
    {
        FReceiver.Close();
        Drain();
        const bool body = FReceiver.Mode() == THttpReceiver::TMode::Body;
        Check(FBodyEnds + FFailures == (body ? 1 : 0));
        Check(FReceiver.BodyDone() == (FBodyEnds == 1));
        if (body && (FStarted == TBodyEnd::Length || FStarted == TBodyEnd::Chunked)) {
            // The same body decoded from the whole input.
            const std::string after = FInput.substr(FBodyStart);
            const TDecoded d = FStarted == TBodyEnd::Length ? DecodeLength(after, FLength) : DecodeChunks(after);
            Check(FBody == d.Body);
            Check((FBodyEnds == 1) == d.Ended);
            if (d.Ended)
                Check(static_cast<size_t>(FReceiver.Length()) == after.size() - d.Taken);
            else
                Check(FFailure.substr(0, FFailure.find(':')) == d.Failure);
        }
        if (FStarted == TBodyEnd::None)
            Check(FBody.empty() && FBodyEnds == 1);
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
            Check(FBodyEnds == 0 && FFailures == 0);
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
                    FReceiver.StartBody(FEnd, FLength);
                    FStarted = FEnd;
                    FBodyStart = FCursor;
                }
                break;
            case TEvent::Headerless:
                // The line stays held: with its line end it is the body's first block.
                Check(THttpReceiver::HeaderLineKind(text) == TEvent::Headerless);
                Check(FReceiver.Mode() == THttpReceiver::TMode::Body);
                Check(FInput.compare(FCursor, text.size(), text) == 0);
                FStarted = TBodyEnd::AtClose;
                FBodyStart = FCursor;
                FTrace += "D" + text + "\n";
                FFirstBlock = text;
                break;
            case TEvent::Body:
                Check(!text.empty() && text.size() <= static_cast<size_t>(THttpReceiver::Room));
                Check(!FReceiver.BodyDone());
                if (FStarted == TBodyEnd::Chunked) {
                    // The framing before the block is gone: the block is what
                    // stands right before the bytes still held.
                    const size_t held = static_cast<size_t>(FReceiver.Length());
                    Check(FCursor + text.size() + held <= FInput.size());
                    FCursor = FInput.size() - held - text.size();
                }
                Check(FInput.compare(FCursor, text.size(), text) == 0);
                FBody += text;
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
                Check(FReceiver.BodyDone() && text.empty());
                ++FBodyEnds;
                // The last chunk and the trailer are taken; what is behind stays.
                FCursor = FInput.size() - static_cast<size_t>(FReceiver.Length());
                FTrace += "Z";
                break;
            case TEvent::Failed:
                Check(FStarted == TBodyEnd::Length || FStarted == TBodyEnd::Chunked);
                Check(!text.empty() && FReceiver.Length() == 0);
                ++FFailures;
                FFailure = text;
                FCursor = FInput.size(); // dropped, and so is whatever comes after
                FTrace += "F" + text + "\n";
                break;
            case TEvent::None:
                break;
            }
            FLastWasBody = e == TEvent::Body;
            // Nothing lost: what was not handed on is still held.
            Check(FCursor + static_cast<size_t>(FReceiver.Length()) == FInput.size());
        }
        if (FFailures > 0) {
            Check(FReceiver.Length() == 0);
            FCursor = FInput.size();
        }
    }

    THttpReceiver FReceiver;
    uint8_t FSwitches;
    TBodyEnd FEnd;                          // how a body after a header ends
    int64_t FLength;                        // and its length, for TBodyEnd::Length
    std::optional<TBodyEnd> FStarted;       // the body that is being read
    size_t FBodyStart = 0;                  // where it starts in FInput
    std::string FBody;                      // its bytes handed on
    int FFailures = 0;
    std::string FFailure;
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
