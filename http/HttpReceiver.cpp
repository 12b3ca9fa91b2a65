// Cutting received bytes into lines and body blocks.
#include "HttpReceiver.h"

#include "AsciiText.h"

#include <algorithm>
#include <cstring>

namespace {

int HexDigit(char C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

// The start of a line, quoted, for a reason given back.
std::string Quoted(const char* Line, size_t Size)
{
    constexpr size_t most = 32;
    std::string text(Line, std::min(Size, most));
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 127)
            c = '?';
    return "\"" + text + (Size > most ? "...\"" : "\"");
}

// A count of bytes, as a reason says it.
std::string ByteCount(int64_t Count)
{
    return std::to_string(Count) + (Count == 1 ? " byte" : " bytes");
}

} // namespace

char* THttpReceiver::Space()
{
    if (!FBuffer)
        FBuffer = std::make_unique_for_overwrite<char[]>(Room);
    // Events take their bytes from the front without moving the rest; what
    // is left (the start of a line, mostly) moves to the front only here,
    // once per arrival.
    if (FHead > 0) {
        std::memmove(FBuffer.get(), FBuffer.get() + FHead, static_cast<size_t>(FLength));
        FHead = 0;
    }
    return FBuffer.get() + FLength;
}

void THttpReceiver::Commit(int Count)
{
    if (Count > 0 && FBuffer) // bytes can only have been written into Space()
        FLength += std::min(Count, Free());
}

size_t THttpReceiver::Feed(const char* Data, size_t Size)
{
    const size_t n = std::min(Size, static_cast<size_t>(Free()));
    if (n > 0) {
        std::memcpy(Space(), Data, n);
        Commit(static_cast<int>(n));
    }
    return n;
}

void THttpReceiver::Close()
{
    FClosed = true;
}

THttpReceiver::TEvent THttpReceiver::HeaderLineKind(const std::string& Line)
{
    if (Line.empty())
        return TEvent::HeaderEnd;
    if (UpperAscii(Line.substr(0, 6)) == "<HTML>")
        return TEvent::Headerless;
    return TEvent::HeaderLine;
}

THttpReceiver::TEvent THttpReceiver::Next(std::string& Text)
{
    if (FMode == TMode::Body)
        return NextOfBody(Text);

    if (FLength == 0)
        return TEvent::None;
    const char* data = FBuffer.get() + FHead;
    // A zero byte ends the text the line search looks at: the lines behind it
    // are never cut, and the line grows until the room is full.
    const auto* zero = static_cast<const char*>(std::memchr(data, 0, static_cast<size_t>(FLength)));
    const size_t searched = zero ? static_cast<size_t>(zero - data) : static_cast<size_t>(FLength);
    const auto* lf = static_cast<const char*>(std::memchr(data, '\n', searched));
    if (!lf)
        return TEvent::None; // the start of a line waits for the rest
    const auto p = static_cast<size_t>(lf - data) + 1; // bytes up to and including the LF
    // A CR counts as part of the line end only right before the LF; any other
    // CR stays in the line.
    const bool cr = p > 1 && data[p - 2] == '\r';
    Text.assign(data, p - (cr ? 2 : 1));
    if (FMode == TMode::Lines) {
        Consume(p);
        return TEvent::Line;
    }
    const TEvent kind = HeaderLineKind(Text);
    if (kind == TEvent::Headerless) {
        // A document without a header has nothing but the close to end it.
        // It keeps its bytes as they were sent: the line stays, to go on with
        // its line end as the first block, and what follows is not cut into
        // lines.
        StartBody(TBodyEnd::AtClose);
        FFirstBlock = p;
        return kind;
    }
    Consume(p);
    return kind;
}

THttpReceiver::TEvent THttpReceiver::NextOfBody(std::string& Text)
{
    if (FBodyEnd == TBodyEnd::AtClose) {
        // Each arrival goes on as it came, zero bytes and line ends included.
        if (FLength > 0) {
            const size_t n = FFirstBlock > 0 ? FFirstBlock : static_cast<size_t>(FLength);
            FFirstBlock = 0;
            Text.assign(FBuffer.get() + FHead, n);
            FBodyBytes += static_cast<int64_t>(n);
            Consume(n);
            return TEvent::Body;
        }
        if (FClosed && !FEndGiven)
            return End(Text);
        return TEvent::None;
    }
    if (FFailed) {
        // Nothing of a broken body is read as anything.
        FHead = 0;
        FLength = 0;
        return TEvent::None;
    }
    if (FEndGiven)
        return TEvent::None; // what came behind the end stays held
    switch (FBodyEnd) {
    case TBodyEnd::AtClose: // handled above
    case TBodyEnd::None:
        return End(Text);
    case TBodyEnd::Length:
        if (FLeft < 0)
            return Fail(Text, "the document's length is negative");
        if (FLeft == 0)
            return End(Text);
        if (FLength > 0)
            return HandOn(Text, static_cast<size_t>(std::min<int64_t>(FLength, FLeft)));
        if (FClosed)
            return Fail(Text, "connection closed " + ByteCount(FLeft) + " short of the document's end");
        return TEvent::None;
    case TBodyEnd::Chunked:
        return NextChunk(Text);
    }
    return TEvent::None;
}

THttpReceiver::TEvent THttpReceiver::HandOn(std::string& Text, size_t Count)
{
    Text.assign(FBuffer.get() + FHead, Count);
    FBodyBytes += static_cast<int64_t>(Count);
    FLeft -= static_cast<int64_t>(Count);
    Consume(Count);
    return TEvent::Body;
}

THttpReceiver::TEvent THttpReceiver::End(std::string& Text)
{
    FEndGiven = true;
    Text.clear();
    return TEvent::BodyEnd;
}

THttpReceiver::TEvent THttpReceiver::Fail(std::string& Text, std::string Reason)
{
    FFailed = true;
    FHead = 0;
    FLength = 0;
    Text = std::move(Reason);
    return TEvent::Failed;
}

bool THttpReceiver::HeldLine(size_t& Size, size_t& EndSize) const
{
    if (FLength == 0)
        return false;
    const char* data = FBuffer.get() + FHead;
    const auto* lf = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(FLength)));
    if (!lf)
        return false;
    const auto p = static_cast<size_t>(lf - data) + 1;
    // The line end as in a header: LF, with the CR right before it if any.
    EndSize = p > 1 && data[p - 2] == '\r' ? 2 : 1;
    Size = p - EndSize;
    return true;
}

THttpReceiver::TEvent THttpReceiver::NextChunk(std::string& Text)
{
    // The framing bytes are taken in place until an event is due.
    for (;;) {
        const char* data = FBuffer.get() + FHead;
        size_t size = 0;
        size_t endSize = 0;
        switch (FChunkStep) {
        case TChunkStep::Size:
            if (!HeldLine(size, endSize)) {
                if (FLength == Room)
                    return Fail(Text, "a chunk size line longer than " + std::to_string(Room) + " bytes");
                if (FClosed)
                    return Fail(Text, "connection closed before the last chunk");
                return TEvent::None;
            }
            if (const TEvent e = ReadChunkSize(Text, data, size); e == TEvent::Failed)
                return e;
            Consume(size + endSize);
            FChunkStep = FLeft > 0 ? TChunkStep::Data : TChunkStep::Trailer;
            break;
        case TChunkStep::Data:
            if (FLength > 0) {
                const TEvent e = HandOn(Text, static_cast<size_t>(std::min<int64_t>(FLength, FLeft)));
                if (FLeft == 0)
                    FChunkStep = TChunkStep::DataEnd;
                return e;
            }
            if (FClosed)
                return Fail(Text, "connection closed " + ByteCount(FLeft) + " short of a chunk's end");
            return TEvent::None;
        case TChunkStep::DataEnd:
            // Exactly CR LF: a chunk whose data runs on past its size is
            // broken, not a line to be read leniently.
            if ((FLength >= 1 && data[0] != '\r') || (FLength >= 2 && data[1] != '\n'))
                return Fail(Text, "chunk data not followed by CR LF");
            if (FLength < 2) {
                if (FClosed)
                    return Fail(Text, "connection closed before the last chunk");
                return TEvent::None;
            }
            Consume(2);
            FChunkStep = TChunkStep::Size;
            break;
        case TChunkStep::Trailer:
            if (!HeldLine(size, endSize)) {
                if (FLength == Room)
                    return Fail(Text, "a chunk trailer line longer than " + std::to_string(Room) + " bytes");
                if (FClosed)
                    return Fail(Text, "connection closed before the end of the chunk trailer");
                return TEvent::None;
            }
            Consume(size + endSize);
            if (size == 0)
                return End(Text);
            break; // a trailer field means nothing here
        }
    }
}

THttpReceiver::TEvent THttpReceiver::ReadChunkSize(std::string& Text, const char* Line, size_t Size)
{
    // A control byte has no place in the line, not even inside a quoted
    // extension: a CR or a zero byte there would let two readers of the same
    // bytes see different chunks.
    for (size_t i = 0; i < Size; ++i) {
        const auto b = static_cast<unsigned char>(Line[i]);
        if ((b < 32 && b != '\t') || b == 127)
            return Fail(Text, "a control byte in a chunk size line");
    }
    int64_t value = 0;
    int digits = 0; // leading zeros do not count
    size_t at = 0;
    for (; at < Size; ++at) {
        const int d = HexDigit(Line[at]);
        if (d < 0)
            break;
        if (value > 0 || d > 0)
            ++digits;
        // 15 digits stay far below the largest int64_t.
        if (digits > 15)
            return Fail(Text, "a chunk size of more than 15 hexadecimal digits: " + Quoted(Line, Size));
        value = value * 16 + d;
    }
    const size_t end = at;
    while (at < Size && (Line[at] == ' ' || Line[at] == '\t'))
        ++at;
    if (end == 0 && (at == Size || Line[at] == ';'))
        return Fail(Text, "a chunk size line without a size: " + Quoted(Line, Size));
    if (end == 0 || (at < Size && Line[at] != ';'))
        return Fail(Text, "a chunk size that is not hexadecimal: " + Quoted(Line, Size));
    FLeft = value;
    return TEvent::None;
}

void THttpReceiver::Consume(size_t Count)
{
    FLength -= static_cast<int32_t>(Count);
    FHead = FLength == 0 ? 0 : FHead + static_cast<int32_t>(Count);
}

void THttpReceiver::ExpectLines()
{
    FMode = TMode::Lines;
    Forget();
}

void THttpReceiver::ExpectHeader()
{
    FMode = TMode::Header;
    Forget();
}

void THttpReceiver::Forget()
{
    // Nothing of the last response's body, nor of its connection's close,
    // reaches what is read next; the bytes held are its start.
    FBodyEnd = TBodyEnd::AtClose;
    FChunkStep = TChunkStep::Size;
    FFirstBlock = 0;
    FLeft = 0;
    FClosed = false;
    FEndGiven = false;
    FFailed = false;
}

void THttpReceiver::StartBody(TBodyEnd End, int64_t Length)
{
    FMode = TMode::Body;
    FBodyEnd = End;
    FChunkStep = TChunkStep::Size;
    FLeft = End == TBodyEnd::Length ? Length : 0;
    FBodyBytes = 0;
    FEndGiven = false;
    FFailed = false;
}

void THttpReceiver::Discard()
{
    FHead = 0;
    FLength = 0;
    FFirstBlock = 0;
}

void THttpReceiver::Release()
{
    if (FLength == 0) {
        FBuffer.reset();
        FHead = 0;
    }
}

void THttpReceiver::Reset()
{
    *this = THttpReceiver{};
}
