// Memory and file streams over plain POSIX calls.
#include "Streams.h"

#include "Exception.h"
#include "LargeText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Measured by moving the stream itself: the position is noted, sent to the end, whose offset is
// the size, and then put back.
int64_t TStream::Size()
{
    const int64_t pos = Seek(0, TSeekOrigin::Current);
    const int64_t size = Seek(0, TSeekOrigin::End);
    Seek(pos, TSeekOrigin::Beginning);
    return size;
}

// Read may deliver less than asked, so this loops until count is met. If the stream ends early it
// throws, with the bytes already read left in buffer and the position advanced past them.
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
        // Zero counts as failure too, since a Write that takes nothing would keep this loop going
        // for ever.
        if (n <= 0)
            throw EWriteError("Stream write error");
        p += n;
        count -= n;
    }
}

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    const int64_t size = Size();
    // Seek can leave Pos beyond the end; this test keeps size - Pos positive below. With size 10
    // and Pos 7, a request for 8 bytes gets 3.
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
        // costs amortised constant time per byte.
        ReserveText(Data, static_cast<size_t>(end));
        // Also fills any gap left by a seek past the end with zero bytes: with size 4 and Pos 6,
        // writing 2 bytes gives size 8, with bytes 4 and 5 zero.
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
    // Clamped at the start only; a position past the end is allowed and grows the data at the next
    // Write.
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
    // clear alone would keep the capacity.
    Data.shrink_to_fit();
    Pos = 0;
}

TFileStream::TFileStream(const std::string& fileName, TFileMode mode, unsigned createMode)
{
    switch (mode) {
    case TFileMode::OpenRead:
        Fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
        break;
    case TFileMode::OpenReadWrite:
        Fd = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC);
        break;
    case TFileMode::Create:
        // An existing file is emptied; createMode matters only for a new one, and the umask still
        // applies.
        Fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
        if (Fd < 0)
            throw EFCreateError("Cannot create file " + fileName);
        return;
    }
    if (Fd < 0)
        throw EFOpenError("Cannot open file " + fileName);
}

TFileStream::~TFileStream()
{
    if (Fd >= 0)
        ::close(Fd);
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    for (;;) {
        const ssize_t n = ::read(Fd, buffer, static_cast<size_t>(std::max<int64_t>(0, count)));
        if (n < 0 && errno == EINTR)
            continue;
        // An error reads as 0, just like the end of the file; ReadBuffer turns either into
        // EReadError.
        return n < 0 ? 0 : n;
    }
}

int64_t TFileStream::Write(const void* buffer, int64_t count)
{
    for (;;) {
        const ssize_t n = ::write(Fd, buffer, static_cast<size_t>(std::max<int64_t>(0, count)));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : n;
    }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET
                     : origin == TSeekOrigin::Current   ? SEEK_CUR
                                                        : SEEK_END;
    const off_t r = ::lseek(Fd, offset, whence);
    return r < 0 ? -1 : r;
}

void TFileStream::Flush()
{
    if (::fsync(Fd) != 0)
        throw EWriteError("Stream write error");
}
