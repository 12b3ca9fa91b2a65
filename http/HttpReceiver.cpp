// Cutting received bytes into lines and body blocks.
#include "HttpReceiver.h"

#include "AsciiText.h"

#include <algorithm>
#include <cstring>

char* THttpReceiver::Space()
{
    if (!FBuffer)
        FBuffer = std::make_unique_for_overwrite<char[]>(Room);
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
    const char* data = FBuffer.get();
    if (FMode == TMode::Body) {
        switch (FBodyEnd) {
        case TBodyEnd::AtClose:
            // Each arrival goes on as it came, zero bytes and line ends included.
            if (FLength > 0) {
                const size_t n = FFirstBlock > 0 ? FFirstBlock : static_cast<size_t>(FLength);
                FFirstBlock = 0;
                Text.assign(data, n);
                FBodyBytes += static_cast<int64_t>(n);
                Consume(n);
                return TEvent::Body;
            }
            if (FClosed && !FEndGiven) {
                FEndGiven = true;
                Text.clear();
                return TEvent::BodyEnd;
            }
            return TEvent::None;
        }
        return TEvent::None;
    }

    if (FLength == 0)
        return TEvent::None;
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

void THttpReceiver::Consume(size_t Count)
{
    FLength -= static_cast<int32_t>(Count);
    std::memmove(FBuffer.get(), FBuffer.get() + Count, static_cast<size_t>(FLength));
}

void THttpReceiver::ExpectLines()
{
    FMode = TMode::Lines;
    FFirstBlock = 0;
    FClosed = false;
    FEndGiven = false;
}

void THttpReceiver::ExpectHeader()
{
    FMode = TMode::Header;
    FFirstBlock = 0;
    FClosed = false;
    FEndGiven = false;
}

void THttpReceiver::StartBody(TBodyEnd End)
{
    FMode = TMode::Body;
    FBodyEnd = End;
    FBodyBytes = 0;
    FEndGiven = false;
}

void THttpReceiver::Discard()
{
    FLength = 0;
    FFirstBlock = 0;
}

void THttpReceiver::Release()
{
    if (FLength == 0)
        FBuffer.reset();
}

void THttpReceiver::Reset()
{
    *this = THttpReceiver{};
}
