// The stream base and the memory stream: plain memory, the same on every
// system. The file stream is each system's own (posix/FileStream.cpp).
#include "Streams.h"

#include "Exception.h"
#include "LargeText.h"

#include <algorithm>
#include <cstring>

int64_t TStream::Size()
{
    const int64_t pos = Seek(0, TSeekOrigin::Current);
    const int64_t size = Seek(0, TSeekOrigin::End);
    Seek(pos, TSeekOrigin::Beginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count)
{
    char* p = static_cast<char*>(buffer);
    while (count > 0) {
        const int64_t n = Read(p, count);
        if (n <= 0)
            throw EReadError("Stream read error");
        p += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count)
{
    const char* p = static_cast<const char*>(buffer);
    while (count > 0) {
        const int64_t n = Write(p, count);
        if (n <= 0)
            throw EWriteError("Stream write error");
        p += n;
        count -= n;
    }
}

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    const int64_t size = Size();
    if (count <= 0 || Pos >= size)
        return 0;
    const int64_t n = std::min(count, size - Pos);
    std::memcpy(buffer, Data.data() + Pos, static_cast<size_t>(n));
    Pos += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    const int64_t end = Pos + count;
    if (end > Size()) {
        // Grow geometrically so that a document written in many small blocks
        // costs amortised constant time per byte; ReserveText moves the bytes
        // so that the old and the new buffer are never both whole.
        ReserveText(Data, static_cast<size_t>(end));
        Data.resize(static_cast<size_t>(end));
    }
    std::memcpy(Data.data() + Pos, buffer, static_cast<size_t>(count));
    Pos = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t base = 0;
    if (origin == TSeekOrigin::Current)
        base = Pos;
    else if (origin == TSeekOrigin::End)
        base = Size();
    Pos = std::max<int64_t>(0, base + offset);
    return Pos;
}

void TMemoryStream::SetSize(int64_t size)
{
    const auto n = static_cast<size_t>(std::max<int64_t>(0, size));
    ReserveText(Data, n);
    Data.resize(n);
    Pos = std::min(Pos, Size());
}

void TMemoryStream::Clear()
{
    Data.clear();
    Data.shrink_to_fit();
    Pos = 0;
}

std::string TMemoryStream::TakeText()
{
    std::string text;
    text.swap(Data);
    Pos = 0;
    return text;
}
